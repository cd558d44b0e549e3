/*
 * Holds the command-line help as one string, built on the first call and returned by reference
 * from then on.
 */
#include "shell/usage.h"

namespace quillet {

const std::string& usage_text() {
  // Adjacent literals are joined with nothing between them, so a line added in the middle needs
  // its own \n. The option names are plain text here, so a change to the accepted arguments has to
  // be repeated by hand.
  static const std::string text =
      "Quillet — system-wide offline dictation\n"
      "\n"
      "USAGE:\n"
      "  quillet                     launch the app\n"
      "  quillet --toggle            start/stop dictation in the running app\n"
      "  quillet --show-widget       summon the running app's widget\n"
      "  quillet --status            print the running app's status JSON\n"
      "  quillet --autostart on|off  start with the computer, or not\n"
      "  quillet --setup-stt [--with-model]\n"
      "                                 provision the speech engine (installers run this)\n"
      "  quillet --help              this text\n"
      "\n"
      "--toggle/--show-widget/--status drive the running instance over its loopback\n"
      "control endpoint (http://127.0.0.1:<port>, port from settings.json) and exit\n"
      "1 when no Quillet answers. On desktops where apps cannot register global\n"
      "hotkeys (Hyprland, Sway, KDE on Wayland), bind a compositor key to\n"
      "`quillet --toggle`.";
  return text;
}

}  // namespace quillet
