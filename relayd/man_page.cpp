/*
 * Builds the relay's manual page as one string of roff source, section by section from the title
 * line to SEE ALSO. The text is fixed here except for the caller's version and the rows of
 * relayOptionTable(), which pass through roffText and roffOption. The prose also names options,
 * paths and exit statuses by hand, so renaming an option in the table corrects its row but not the
 * sentences around it.
 */
#include "relayd/man_page.hpp"

#include "base/roff.hpp"
#include "relayd/options.hpp"

namespace lumaro::relayd {

// Roff reads a macro only at the start of a line, so each piece appended here ends with a line
// feed; without it the next ".SH" or ".TP" would be printed as text. Neighbouring literals join
// with nothing between them, which is why a sentence that runs on into the next literal ends in a
// space.
std::string relayManPage(const std::string& version) {
  std::string page;
  // .TH takes its arguments by position: title, section, date, source, manual name. The empty
  // quotes hold the date's place; without them the version would be taken for the date.
  page += ".TH LUMARORELAY 8 \"\" \"Lumaro Relay " + roffText(version) +
          "\" \"System Administration\"\n";
  page += ".SH NAME\n";
  // "\\-" puts \- on the page, roff's minus sign. A bare "-" may be set as a hyphen, which no
  // longer works when a command is copied from the page.
  page += "lumarorelay \\- introduces Lumaro phone apps and Lumaro Servers to each other\n";
  page += ".SH SYNOPSIS\n";
  page += ".B lumarorelay\n";
  page += "[\\fIoptions\\fR]\n";
  page += ".SH DESCRIPTION\n";
  page +=
      "The relay is the web service that a phone and a Lumaro Server both reach before they "
      "know each other's address. It pairs a phone with a server by the code the phone shows "
      "and carries the small signed messages that set up their direct connection; the songs "
      "never pass through it. Servers poll it over long-held HTTP requests, so one relay holds "
      "many connections open at once.\n";
  page += ".PP\n";
  page +=
      "One thread serves every connection. The store is SQLite in a data folder, or a "
      "PostgreSQL database that several relay processes share. HTTPS is built in "
      "(\\fB\\-cert\\fR and \\fB\\-key\\fR); the relay may also serve plain HTTP on a loopback "
      "address behind a reverse proxy that holds the certificate (\\fB\\-behind\\-proxy\\fR).\n";
  page += ".PP\n";
  page +=
      "Once it serves, the first line on the standard output is\n"
      ".B listening\n"
      "followed by the address of the API, for example "
      "\\fBlistening http://127.0.0.1:8787/lumaro/api\\fR; scripts read the port from it when "
      "\\fB\\-listen\\fR asked for port 0. The log goes to the standard error stream (under "
      "systemd, to the journal).\n";

  page += ".SH OPTIONS\n";
  page +=
      "Options take one or two dashes; a value follows as \\fB\\-option=value\\fR or as the "
      "next argument. A switch may be written alone or as \\fB\\-switch=true\\fR or "
      "\\fB=false\\fR.\n";
  // Rows come in the order of the table in options.cpp, so an option added there appears here
  // without a change to this function.
  for (const RelayOptionHelp& option : relayOptionTable()) {
    page += roffOption(option.name, option.argument, option.help, option.defaultValue);
  }
  // Written by hand because parseRelayCommandLine answers -help before it looks at the table, so
  // the loop above has no row for it. .TP takes the next line as the tag and what follows as its
  // indented text; the order of the three lines matters.
  page += ".TP\n";
  page += ".B \\-help\n";
  page += "print the options and exit\n";

  page += ".SH ENDPOINTS\n";
  page += ".TP\n";
  page += ".B /lumaro/api\n";
  page +=
      "the API: signed JSON requests of servers and phones, each a POST to a path below it. "
      "Servers are given this address with \\fBlumaroserver \\-relay\\fR.\n";
  page += ".TP\n";
  page += ".B /lumaro/health\n";
  page +=
      "GET answers \\fB{\"ok\":true}\\fR (status 200) while the relay serves; for load "
      "balancers and monitoring.\n";
  page += ".TP\n";
  page += ".B /metrics\n";
  page +=
      "GET answers the counters in the Prometheus text format: connections, held polls, "
      "requests, messages, pairings and refusals by reason. Keep it from the public with the "
      "reverse proxy or a firewall if its numbers are not for everyone.\n";
  page += ".TP\n";
  page += ".B /\n";
  page += "the web app, from the folder of \\fB\\-web\\fR.\n";

  page += ".SH FILES\n";
  page += ".TP\n";
  page += ".I DATA/relay.db\n";
  page +=
      "the embedded store (SQLite) in the folder of \\fB\\-data\\fR, with its \\fI\\-wal\\fR and "
      "\\fI\\-shm\\fR companions; the folder is made, readable by its owner only, when it is "
      "missing. Not used with \\fB\\-postgres\\fR.\n";
  page += ".TP\n";
  page += ".I ~/.local/share/lumarorelay/\n";
  page +=
      "the data folder when \\fB\\-data\\fR is not given (in \\fB$XDG_DATA_HOME\\fR when "
      "that is set)\n";
  page += ".TP\n";
  page += ".I /var/lib/lumarorelay/\n";
  page += "the data folder of the packaged service\n";
  page += ".TP\n";
  page += ".I /etc/default/lumarorelay\n";
  page +=
      "read by the packaged service: a line "
      "\\fBLUMARORELAY_OPTIONS=\"\\fR\\fIoptions\\fR\\fB\"\\fR "
      "replaces all of its options, by default "
      "\\fB\\-listen 127.0.0.1:8787 \\-data /var/lib/lumarorelay\\fR\n";
  page += ".TP\n";
  page += ".I /usr/share/lumarorelay/web/\n";
  page += "the web app of the package\n";

  page += ".SH SIGNALS\n";
  page += ".TP\n";
  page += ".B SIGHUP\n";
  page +=
      "reads the certificate and key files again; connections made afterwards use them. When "
      "they can't be read or don't match, the relay keeps the ones it has and logs why. "
      "\\fBsystemctl reload lumarorelay\\fR sends it.\n";
  page += ".TP\n";
  // .BR alternates bold and roman and joins its arguments without spaces, so the quoted ", "
  // supplies both the comma and the gap between the two names.
  page += ".BR SIGTERM \", \" SIGINT\n";
  page += "close every connection and the store, and end with status 0.\n";

  page += ".SH EXIT STATUS\n";
  // Status 2 is the exitCode set by `fail` in parseRelayCommandLine; change the two together.
  page +=
      "0 after a stop by signal or \\fB\\-version\\fR; 1 when the store can't be opened or the "
      "address can't be served; 2 for a command line it doesn't understand.\n";

  page += ".SH RUNNING AS A SERVICE\n";
  page += "The package installs the systemd unit \\fBlumarorelay.service\\fR:\n";
  page += ".PP\n";
  page += ".RS\n";
  page += ".B systemctl enable \\-\\-now lumarorelay\n";
  page += ".RE\n";
  page += ".PP\n";
  page +=
      "It runs as a user of its own made for it (\\fBDynamicUser=\\fR), with the data folder "
      "\\fI/var/lib/lumarorelay\\fR, plain HTTP on 127.0.0.1:8787 for a reverse proxy, and room "
      "for 262144 open files. The log is in \\fBjournalctl \\-u lumarorelay\\fR.\n";

  page += ".SH EXAMPLES\n";
  page += "Behind a reverse proxy on the same machine that forwards /lumaro/ to it:\n";
  page += ".PP\n";
  page += ".RS\n";
  page +=
      ".B lumarorelay \\-listen 127.0.0.1:8787 \\-data /var/lib/lumarorelay "
      "\\-behind\\-proxy\n";
  page += ".RE\n";
  page += ".PP\n";
  page += "Serving HTTPS itself, with a certificate that is renewed in place:\n";
  page += ".PP\n";
  page += ".RS\n";
  page +=
      ".B lumarorelay \\-listen [::]:443 \\-cert /etc/lumarorelay/fullchain.pem "
      "\\-key /etc/lumarorelay/privkey.pem\n";
  // Without this break roff would fill both commands into one line.
  page += ".br\n";
  page += ".B kill \\-HUP $(pidof lumarorelay)\n";
  page += ".RE\n";
  page += ".PP\n";
  page += "Several relays on one PostgreSQL database:\n";
  page += ".PP\n";
  page += ".RS\n";
  page +=
      ".B lumarorelay \\-listen 127.0.0.1:8801 "
      "\\-postgres 'host=db.internal dbname=lumarorelay'\n";
  page += ".RE\n";
  page += ".PP\n";
  page += "A server pointed at the relay:\n";
  page += ".PP\n";
  page += ".RS\n";
  page += ".B lumaroserver \\-relay https://relay.example.net/lumaro/api\n";
  page += ".RE\n";

  page += ".SH SEE ALSO\n";
  page += ".BR lumaroserver (1),\n";
  page += ".BR systemd.exec (5)\n";
  return page;
}

}  // namespace lumaro::relayd
