// LeakSanitizer reads these at start-up. Fontconfig and Qt keep process-wide caches that they
// never free; only their own frames are named, so a leak in our code is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libQt6Core.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\n";
}
