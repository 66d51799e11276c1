// Entry point of the tray executable, started by kavren-vuvo when there is a display. It holds
// the Qt parts, so that the headless program maps no Qt library.
#include "tray/tray_run.h"

int main(int argc, char** argv) {
  return kavren::runTray(argc, argv);
}
