#pragma once
// The progress bar's style: the application's own, with the bar's groove drawn from a picture
// made once instead of anew at each step.
class QStyle;

// A style for one progress bar, drawing as the application's style draws it; the caller
// owns it (a QObject, so it may be given a parent).
QStyle* NewProgressBarStyle();
