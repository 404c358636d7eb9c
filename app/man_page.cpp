/*
 * Builds the manual page as one roff string, from top to bottom. The option entries are generated
 * from optionTable, the rest is literal text that must already be escaped for roff. Each piece
 * ends with a line break, because roff recognises a macro such as .PP only at the start of a line
 * and would otherwise print it as text.
 */
#include "app/man_page.hpp"

#include "app/command_line.hpp"
#include "base/roff.hpp"

namespace lumaro {

std::string manPage(const std::string& version) {
  std::string page;
  // The arguments of .TH are title, section, date, source and manual name. The version comes from
  // the caller, so it goes through roffText.
  page += ".TH LUMAROSERVER 1 \"\" \"Lumaro Server " + roffText(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n";
  // Tools such as whatis take the name and the short description from this line, split at the
  // "\-".
  page += "lumaroserver \\- serves your music to the Lumaro app\n";
  page += ".SH SYNOPSIS\n";
  page += ".B lumaroserver\n";
  // \fI switches to italics and \fR back to roman; without the second, the text after it would
  // stay italic.
  page += "[\\fIoptions\\fR]\n";
  page += ".SH DESCRIPTION\n";
  // The port is literal here and must be changed together with the default in Options.
  page +=
      "Lumaro Server indexes one music folder and serves its songs to paired Lumaro phone "
      "apps over direct connections. It runs without a window; its setup page is served on "
      "127.0.0.1 only, by default at http://127.0.0.1:47800/.\n";
  page += ".PP\n";
  page +=
      "New songs copied into the music folder appear within moments: the server is told of "
      "changes by the system and reads only the folders that changed. Where that is not "
      "possible (a network drive, too many folders for the system's watch limit) it checks "
      "the folder every 20 seconds, and the setup page's Rescan reads it all.\n";
  page += ".SH OPTIONS\n";
  page +=
      "Options take one or two dashes; a value follows as \\fB\\-option=value\\fR or as the "
      "next argument.\n";
  for (const OptionHelp& option : optionTable()) {
    page +=
        roffOption(option.name, option.isSwitch ? "" : "value", option.help, option.defaultValue);
  }
  // Written by hand because the parser handles help before it searches the table, which has no row
  // for it.
  page += ".TP\n";
  page += ".B \\-help\n";
  page += "print the options and exit\n";
  page += ".SH FILES\n";
  page += ".TP\n";
  // The folder and file names repeat those that configDir and the start-up code use, so they have
  // to change together.
  page += ".I ~/.config/LumaroServer/config.json\n";
  page += "the settings (in \\fB$XDG_CONFIG_HOME\\fR when that is set)\n";
  page += ".TP\n";
  page += ".I ~/.config/LumaroServer/library.json\n";
  page += "the library cache, so that a restart shows the songs at once\n";
  page += ".TP\n";
  page += ".I ~/.config/LumaroServer/lumaroserver.log\n";
  page +=
      "the log; the same lines go to the standard error stream and, under systemd, to the "
      "journal\n";
  page += ".SH RUNNING AS A SERVICE\n";
  page += "The package installs the systemd user unit \\fBlumaroserver.service\\fR:\n";
  page += ".PP\n";
  page += ".RS\n";
  page += ".B systemctl \\-\\-user enable \\-\\-now lumaroserver\n";
  page += ".RE\n";
  page += ".PP\n";
  page +=
      "On a machine without a desktop session, let the user's services run without a log-on "
      "with \\fBloginctl enable\\-linger\\fR \\fIuser\\fR. The log is then also in "
      "\\fBjournalctl \\-\\-user \\-u lumaroserver\\fR. The setup page's start switch uses the "
      "same unit where a systemd user session exists, and an XDG autostart entry elsewhere.\n";
  return page;
}

}  // namespace lumaro
