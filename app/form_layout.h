#pragma once
#include <QPoint>

class QGroupBox;

// Where a group box's client area begins: inside its frame, below its caption. The form's
// positions of the controls in a group box are relative to it.
QPoint GroupClientOrigin(const QGroupBox* box);
