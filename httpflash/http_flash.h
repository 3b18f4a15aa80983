#pragma once
// HTTP-mode flash: the image goes to the box's second stage as the body of one PUT.

// Each runs HttpFlash on the main window, over the serial line that Connect opened or over a
// TCP connection to port 80 of the box. Only TForm1::Bt_FlashClick calls them.
void HttpFlashSerial();
void HttpFlashNet();
