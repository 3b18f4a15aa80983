#pragma once
#include <QString>

// A filter in the "Name (*.img)|*.img||" form, converted to Qt's "Name (*.img)" form.
QString QtFileFilter(const QString& filter);
