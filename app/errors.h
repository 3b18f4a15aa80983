#pragma once
// The workflows' exception classes live with the link, so httpflash/ can share them
// without depending on the window.
#include "link/errors.h"
