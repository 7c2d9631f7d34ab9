// xel-demo-site: the web sites of a relying-party list and an ID list, on
// 127.0.0.1 over HTTPS, for the demo, the end-to-end test and trying the
// add-on by hand.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_list.h"
#include "site.h"
#include "tls.h"

namespace {

// Printed to standard output for --help or -h, which end the program with status 0 before the
// options after them are read.
const char kHelp[] =
    "usage: xel-demo-site --list FILE --id-list FILE --verify URL\n"
    "                     [--user NAME:PASSWORD]... [--unlisted HOST]...\n"
    "                     [--port N] [--info-file FILE] [--cert-file FILE]\n"
    "                     [--verify-key-file FILE]\n"
    "\n"
    "Serves the sites of a relying-party list and an ID list (the JSON that\n"
    "`xelctl list seal` reads) over HTTPS on 127.0.0.1, one port for every\n"
    "site; requests are told apart by their Host header. Each page has the\n"
    "inputs, forms and buttons its list record names: the sign-in form on\n"
    "'/' and the login page, the security-code page, the credential\n"
    "registration page, '/account' (what the site knows), and each ID page\n"
    "with the record's ID input. Security codes are checked by POSTing them\n"
    "to the provisioning service's verify URL (xel-provisioning-service:\n"
    "http://127.0.0.1:PORT/verify); a device identifier the add-on appends is\n"
    "read as a receiving service reads it. One log line per request goes to\n"
    "standard error, and one 'verdict:' line per decision of a site (never a\n"
    "code or password).\n"
    "\n"
    "  --list FILE        relying parties (examples/relying-parties.json)\n"
    "  --id-list FILE     ID relying parties (examples/id-relying-parties.json)\n"
    "  --verify URL       where codes are checked\n"
    "  --verify-key-file FILE  the sites' relying-party key for the service\n"
    "                     (xel-provisioning-service rp add NAME prints one)\n"
    "  --user NAME:PASS   an account on every site (default alice:wonderland)\n"
    "  --unlisted HOST    also serve HOST as a site in no list, with the pages\n"
    "                     of the first relying party (repeatable)\n"
    "  --port N           port on 127.0.0.1 (default 0: a free one)\n"
    "  --info-file FILE   once listening, write 'port N', 'spki HASH' and one\n"
    "                     'name HOST' line per site name to FILE\n"
    "  --cert-file FILE   write the certificate (PEM) to FILE\n"
    "\n"
    "The certificate is made at start for the sites' names; its key's SHA-256\n"
    "(base64) is printed for a browser to trust exactly that key. A browser\n"
    "reaches the sites by resolving their names to 127.0.0.1 and the port:\n"
    "  xel-browser --resolve NAME=PORT ... --trust-spki HASH\n"
    "  chromium --host-resolver-rules='MAP www.example-bank.test 127.0.0.1:PORT'\n"
    "           --ignore-certificate-errors-spki-list=HASH\n";

// Exit status 2 marks a mistake on the command line, as opposed to status 1 from Fail.
int Usage(const std::string& problem) {
  std::cerr << "xel-demo-site: " << problem << "\n(see xel-demo-site --help)\n";
  return 2;
}

// Exit status 1 marks a failure after the arguments were accepted: a list or key that cannot be
// read, certificate or TLS setup, a port that cannot be bound, or an output file that cannot be
// written.
int Fail(const std::string& problem) {
  std::cerr << "xel-demo-site: " << problem << "\n";
  return 1;
}

// Reads the whole file, refuses more than 32 MiB (33,554,432 bytes) and hands the parsed JSON to
// xelctl::ListFromJson. Errors are prefixed with the path; warnings are printed to standard error
// but do not fail the read.
bool ReadList(const std::string& path, xel::relyingparty::XELRelyingPartyList* list,
              std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "cannot read " + path, false;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > 32u * 1024 * 1024) return *error = path + " is too large", false;
  // With a null callback and false, a parse error gives a discarded value instead of an exception;
  // ordered_json keeps the file's key order.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return *error = path + " is not JSON", false;
  std::vector<std::string> warnings;
  if (!xelctl::ListFromJson(json, list, error, &warnings)) {
    *error = path + ": " + *error;
    return false;
  }
  for (const std::string& w : warnings) std::cerr << "xel-demo-site: " << path << ": " << w << "\n";
  return true;
}

// Writes PATH.tmp and renames it over PATH, so a program polling for the info file never reads it
// half written; on POSIX, rename replaces an existing file in one step.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // close() sets the failbit when flushing fails, so testing `out` after it also catches a full
  // disk. On failure the temporary file stays behind.
  return out && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

// Every option except --help takes exactly one value. The flow is: check the values, load both
// lists, make the certificate, bind, write the info file, then serve until SIGINT or SIGTERM.
int main(int argc, char** argv) {
  std::string listPath, idListPath, verifyUrl, infoFile, certFile, keyFile;
  std::map<std::string, std::string> users;
  std::vector<std::string> unlisted;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    // A final argument without a value is reported by its form: a trailing "--port" gives "--port
    // needs a value", a trailing "-x" gives "unknown argument -x".
    if (i + 1 >= argc)
      return Usage(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a);
    const std::string v = argv[++i];
    if (a == "--list") {
      listPath = v;
    } else if (a == "--id-list") {
      idListPath = v;
    } else if (a == "--verify") {
      verifyUrl = v;
    } else if (a == "--verify-key-file") {
      keyFile = v;
    } else if (a == "--info-file") {
      infoFile = v;
    } else if (a == "--cert-file") {
      certFile = v;
    } else if (a == "--unlisted") {
      // A host name with '/' or a space is refused, because it goes into URLs as host and into the
      // certificate's names.
      if (v.empty() || v.find_first_of("/ ") != std::string::npos)
        return Usage("--unlisted needs a host name");
      unlisted.push_back(v);
    } else if (a == "--user") {
      const size_t colon = v.find(':');
      // Refuses an empty name (":pw"), no colon ("bob") and an empty password ("bob:").
      if (colon == 0 || colon == std::string::npos || colon + 1 == v.size())
        return Usage("--user needs NAME:PASSWORD");
      // Only the first colon splits, so "bob:a:b" gives bob the password "a:b"; a repeated name
      // keeps its last password.
      users[v.substr(0, colon)] = v.substr(colon + 1);
    } else if (a == "--port") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // `*end` catches trailing text: "80x" stops at 'x' and is refused, as are "-1" and "70000".
      // Port 0 means the system picks a free port.
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) return Usage("--port needs 0..65535");
      port = static_cast<int>(n);
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (listPath.empty()) return Usage("--list FILE is needed");
  if (idListPath.empty()) return Usage("--id-list FILE is needed");
  if (verifyUrl.empty()) return Usage("--verify URL is needed");
  xeldemo::Verifier verifier;
  {
    const size_t scheme = verifyUrl.find("://");
    // Without "://" the path search is skipped, so scheme + 3 is never computed from npos.
    const size_t path = scheme == std::string::npos ? scheme : verifyUrl.find('/', scheme + 3);
    if (scheme == std::string::npos || path == std::string::npos ||
        (verifyUrl.rfind("http://", 0) != 0 && verifyUrl.rfind("https://", 0) != 0))
      return Usage(
          "--verify needs an http:// or https:// URL with a path, such as "
          "http://127.0.0.1:8800/verify");
    verifier.base = verifyUrl.substr(0, path);
    verifier.path = verifyUrl.substr(path);
  }
  if (!keyFile.empty()) {
    // The key is read from a file, never from the command line, where
    // every local user could read it.
    std::ifstream in(keyFile);
    // Only the first line is the key. getline drops the '\n' but not a '\r' from a CRLF file,
    // which is why a '\r', like a space or tab, fails the read.
    if (!in || !std::getline(in, verifier.key) || verifier.key.empty() ||
        verifier.key.find_first_of(" \t\r") != std::string::npos)
      return Fail("cannot read a key from " + keyFile);
  }
  // The default account exists only when no --user was given; any --user replaces it.
  if (users.empty()) users["alice"] = "wonderland";

  xel::relyingparty::XELRelyingPartyList sites, ids;
  std::string error;
  // The id list is read only when the first list was read, so `error` names the file that failed.
  if (!ReadList(listPath, &sites, &error) || !ReadList(idListPath, &ids, &error))
    return Fail(error);
  xeldemo::Site site(sites, ids, unlisted, verifier, users);
  // A host appears only for an absolute address in a list, or through --unlisted; with none there
  // is nothing to serve.
  if (site.Hosts().empty()) return Fail("the lists name no page addresses to serve");

  xeldemo::Certificate certificate;
  if (!xeldemo::MakeCertificate(site.Hosts(), &certificate, &error)) return Fail(error);
  if (!certFile.empty() && !WriteWhole(certFile, certificate.pem))
    return Fail("cannot write " + certFile);
  // The server gets raw pointers into `certificate`; it was declared first, so it is destroyed
  // after the server.
  httplib::SSLServer server(certificate.cert.get(), certificate.key.get());
  if (!server.is_valid()) return Fail("cannot set up TLS with the certificate");
  // Requests are capped at 64 KiB, and reading or writing a request may take at most 10 seconds.
  server.set_payload_max_length(64 * 1024);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, with
  // which a second server on a port in use shares it silently instead of
  // failing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  site.Install(&server);
  // The logger reads and clears the note the handler left in its thread-local slot on this thread,
  // so each log line carries its own request's note.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const std::string note = xeldemo::Site::TakeNote();
    std::cerr << "xel-demo-site: " + xeldemo::Site::LogSafe(req.get_header_value("Host")) + " " +
                     xeldemo::Site::LogSafe(req.method) + " " + xeldemo::Site::LogSafe(req.path) +
                     " " + std::to_string(res.status) +
                     (note.empty() ? "" : " (" + xeldemo::Site::LogSafe(note) + ")") + "\n"
              << std::flush;
  });

  // With port 0 the system chooses the port, and the chosen number is what the info file and the
  // printed lines report.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail("cannot listen on 127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return Fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
                " (in use by another program, or not allowed)");
  }

  // SIGINT and SIGTERM end the server from a thread of its own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The signals are blocked before any thread starts, so every thread, the server's included,
  // inherits the mask and the signals reach only sigwait in the stopper thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // stop() makes listen_after_bind return in the main thread, which then ends the program
    // normally.
    server.stop();
  });

  std::string info = "port " + std::to_string(port) + "\nspki " + certificate.spkiSha256 + "\n";
  for (const std::string& name : site.Hosts()) info += "name " + name + "\n";
  // The stopper is woken by a SIGTERM sent to that thread and joined before returning; a
  // std::thread still joinable when destroyed would call std::terminate.
  if (!infoFile.empty() && !WriteWhole(infoFile, info)) {
    server.stop();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return Fail("cannot write " + infoFile);
  }
  std::cout << "listening on https://127.0.0.1:" << port << "\n"
            << "key (base64 SHA-256, for --trust-spki): " << certificate.spkiSha256 << "\n"
            << "sites (for --resolve NAME=" << port << "):";
  for (const std::string& name : site.Hosts()) std::cout << " " << name;
  std::cout << std::endl;
  // Blocks until stop(); requests are served on the server's own threads.
  server.listen_after_bind();
  // If a signal already ended the server, the stopper has returned and this signal goes nowhere;
  // otherwise it wakes the stopper so the join below can finish.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::cerr << "xel-demo-site: stopped" << std::endl;
  return 0;
}
