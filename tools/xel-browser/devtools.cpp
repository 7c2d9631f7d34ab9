/*
 * Starts a Chromium process and speaks the DevTools protocol to it over two pipes. Start makes the
 * pipes and the profile folder, spawns the browser, starts ReadLoop on its own thread and checks
 * that Browser.getVersion is answered. Write numbers each command and registers its Pending under
 * mutex_ before sending; Call waits on replied_ until Dispatch, on the reading thread, fills that
 * entry in, a Fail function marks it failed, or its time-out passes. Close asks the browser to
 * quit, reaps or kills it, then joins the reader and closes the pipes.
 */
#include "devtools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string_view>

extern char** environ;

namespace xel::chromium {

namespace {

// XEL_DEVTOOLS_TRACE set: every message in and out goes to standard error
// (shortened, see TraceText), for whoever debugs the host.
bool Tracing() {
  static const bool on = std::getenv("XEL_DEVTOOLS_TRACE") != nullptr;
  return on;
}

void Trace(const char* direction, const std::string& text) {
  static const auto start = std::chrono::steady_clock::now();
  // Microseconds since the first trace, divided to fractional milliseconds: 1,500 µs prints as
  // 1.500000; each message is cut to 400 characters.
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count() /
                  1000.0;
  std::string line = std::to_string(ms) + " " + direction + " " + text.substr(0, 400) + "\n";
  std::cerr << line;
}

// Members whose strings may be what a person typed or saw: a call's
// arguments and results, a script's text, a screenshot.
bool Concealed(const std::string& key) {
  return key == "value" || key == "expression" || key == "data" || key == "text" ||
         key == "unserializableValue";
}

// Replaces only string members under a concealed key; anything else, concealed key or not, is
// searched further. Example: {"result":{"value":"abc"}} becomes {"result":{"value":"(3 bytes)"}},
// the count being UTF-8 bytes.
void Conceal(Json& json) {
  if (json.is_object()) {
    for (auto& [key, member] : json.items()) {
      if (member.is_string() && Concealed(key)) {
        member = "(" + std::to_string(member.get_ref<const std::string&>().size()) + " bytes)";
      } else {
        Conceal(member);
      }
    }
  } else if (json.is_array()) {
    for (Json& element : json) Conceal(element);
  }
}

// The ID of a reply that could not be parsed, when the text starts as
// Chromium's replies do ({"id":N,...); -1 otherwise.
int LeadingId(const std::string& message) {
  static constexpr std::string_view kStart = "{\"id\":";
  if (!message.starts_with(kStart)) return -1;
  long long id = 0;
  std::size_t i = kStart.size();
  const std::size_t first = i;
  // At most 10 digits are read into a long long, which cannot overflow; the check below then
  // rejects anything above INT_MAX. Example: {"id":42,... gives 42, while {"id":42x or eleven
  // digits gives -1, since the character after the digits must be a comma or a closing brace.
  for (; i < message.size() && i - first < 10 && message[i] >= '0' && message[i] <= '9'; ++i) {
    id = id * 10 + (message[i] - '0');
  }
  if (i == first || i >= message.size() || (message[i] != ',' && message[i] != '}') ||
      id > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(id);
}

// The four hex digits of a \uXXXX escape at `i` of `text`, or false.
bool UnicodeEscapeAt(std::string_view text, std::size_t i, unsigned* value) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

}  // namespace

std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string TraceText(const Json& message) {
  Json copy = message;
  Conceal(copy);
  return Dump(copy);
}

std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    unsigned unit = 0;
    if (!UnicodeEscapeAt(text, i, &unit)) {
      // Any other escape (\\, \", \n, ...) is copied whole, so that the
      // backslash of an escaped backslash never starts an escape of its own.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && UnicodeEscapeAt(text, i + 6, &low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      out.append(text.substr(i, 12));  // a proper pair
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

DevTools::~DevTools() { Close(); }

bool DevTools::Start(const LaunchOptions& options, EventHandler handler, std::string* error) {
  handler_ = std::move(handler);
  // A write to a pipe whose reader died must fail, not end this process.
  signal(SIGPIPE, SIG_IGN);
  int commands[2], replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(replies, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  std::vector<std::string> args = {options.program};
  if (options.headless) args.push_back("--headless=new");
  // Chromium refuses to run as root with its sandbox; a person's own
  // session keeps it.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  for (const char* flag :
       {"--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-quic", "--password-store=basic", "--use-mock-keychain"}) {
    args.push_back(flag);
  }
  // Translate is always off; the back-forward cache is only left on when asked for.
  args.push_back(options.backForwardCache ? "--disable-features=Translate"
                                          : "--disable-features=BackForwardCache,Translate");
  if (options.headless) args.push_back("--disable-gpu");
  args.push_back("--user-data-dir=" + options.profile.string());
  for (const std::string& a : options.extraArguments) args.push_back(a);
  args.push_back("about:blank");
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so only 3 and 4 reach Chromium.
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
  // Chromium's own log goes to its profile folder, not into our output.
  // A profile folder made here is the owner's only, as Chromium makes its
  // own: it holds the signed-in sites' cookies.
  std::error_code made;
  std::filesystem::path folder = options.profile;
  // Example: a profile of "dir/" has no file name, so the folder becomes "dir".
  if (!folder.has_filename()) folder = folder.parent_path();  // "dir/"
  // Only the last level is made with mode 0700 below; missing parents get the default mode, and a
  // folder that already exists keeps its own.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), made);
  if (!made && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    made = std::error_code(errno, std::generic_category());
  }
  // A path that exists but is no folder, such as a plain file, gets not_a_directory, while an
  // error from the check itself is kept as it is.
  if (!made && !std::filesystem::is_directory(folder, made) && !made) {
    made = std::make_error_code(std::errc::not_a_directory);
  }
  if (made) {
    *error = "cannot make the profile folder " + options.profile.string() + ": " + made.message();
    close(commands[0]);
    close(commands[1]);
    close(replies[0]);
    close(replies[1]);
    return false;
  }
  const std::string log = (options.profile / "chromium.log").string();
  // File actions run in the child in order: the log is opened as fd 1, appended to across runs,
  // and then copied to fd 2.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes argv[0] as a path without searching PATH, and returns an error number
  // instead of setting errno.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here, so this process holds no write end of the replies pipe and
  // ReadLoop can see end of file once Chromium's end closes.
  close(commands[0]);
  close(replies[1]);
  if (rc != 0) {
    close(commands[1]);
    close(replies[0]);
    pid_ = -1;
    *error = "cannot start " + options.program + ": " + std::strerror(rc);
    return false;
  }
  toChrome_ = commands[1];
  fromChrome_ = replies[0];
  {
    std::lock_guard lock(mutex_);
    // Set before the first Call, which Write would refuse otherwise.
    connected_ = true;
  }
  reader_ = std::thread(&DevTools::ReadLoop, this);
  CallResult version = Call("Browser.getVersion", Json::object(), {}, std::chrono::seconds(30));
  if (!version.ok) {
    *error = "Chromium does not answer: " + version.error;
    Close();
    return false;
  }
  version_ = version.result.value("product", "");
  return true;
}

bool DevTools::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// The ID and the Pending are registered before the text is written, so a reply that comes back at
// once still finds its caller. Writes hold writeMutex_, so messages from different threads never
// interleave on the pipe; a failed or short write, including one after CloseCommands set toChrome_
// to -1, unregisters the call and returns -1.
int DevTools::Write(const std::string& method, Json params, const std::string& session,
                    std::shared_ptr<Pending> pending) {
  int id;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return -1;
    id = nextId_++;
    if (pending) pending_[id] = pending;
  }
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = Dump(message);
  if (Tracing()) Trace(">>", TraceText(message));
  text.push_back('\0');
  std::lock_guard lock(writeMutex_);
  std::size_t written = 0;
  while (toChrome_ >= 0 && written < text.size()) {
    const ssize_t n = write(toChrome_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard state(mutex_);
      pending_.erase(id);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (written < text.size()) {
    std::lock_guard state(mutex_);
    pending_.erase(id);
    return -1;
  }
  return id;
}

CallResult DevTools::Call(const std::string& method, Json params, const std::string& session,
                          std::chrono::milliseconds timeout, const std::string& document) {
  // Shared with pending_, so a result stored by Dispatch or a Fail function stays readable here
  // after the entry is erased.
  auto pending = std::make_shared<Pending>();
  pending->session = session;
  pending->document = document;
  const int id = Write(method, std::move(params), session, pending);
  if (id < 0) return {false, {}, "the browser connection is closed"};
  std::unique_lock lock(mutex_);
  // done is set under mutex_ by the same code that notifies, so a reply that comes between Write
  // and this wait is not missed. On a time-out the entry is erased, and a reply that comes later
  // is dropped in Dispatch.
  if (!replied_.wait_for(lock, timeout, [&] { return pending->done; })) {
    pending_.erase(id);
    return {false, {}, method + " timed out"};
  }
  return pending->result;
}

void DevTools::Send(const std::string& method, Json params, const std::string& session) {
  Write(method, std::move(params), session, nullptr);
}

void DevTools::FailPending(const std::function<bool(const Pending&)>& which,
                           const std::string& why) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (which(*it->second)) {
      it->second->done = true;
      it->second->result = {false, {}, why};
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  replied_.notify_all();
}

void DevTools::FailSession(const std::string& session, const std::string& why) {
  FailPending([&](const Pending& p) { return p.session == session; }, why);
}

void DevTools::FailOtherDocuments(const std::string& session, const std::string& current,
                                  const std::string& why) {
  FailPending(
      [&](const Pending& p) {
        // Calls without a document tag are never failed here. Example: on session S with calls
        // tagged A, B and none, and current B, only the A call fails.
        return p.session == session && !p.document.empty() && p.document != current;
      },
      why);
}

void DevTools::FailAll(const std::string& why) {
  std::lock_guard lock(mutex_);
  // Cleared under the same lock as pending_, so no Write can register a call after this that
  // nobody would fail.
  connected_ = false;
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->result = {false, {}, why};
  }
  pending_.clear();
  replied_.notify_all();
}

void DevTools::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  std::string why = "the browser closed the connection";
  for (;;) {
    const ssize_t n = read(fromChrome_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Messages end at NUL bytes; a message cut by the read stays in buffer until the rest arrives.
    // Example: a read of {..}\0{.. dispatches the first and keeps {.. for later.
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
      Dispatch(buffer.substr(start, end - start));
    }
    buffer.erase(0, start);
    // Only the unfinished remainder is measured, so this bounds a single message, not a read.
    if (buffer.size() > kMaxMessageBytes) {
      why = "the browser sent a message beyond " + std::to_string(kMaxMessageBytes) + " bytes";
      std::cerr << "xel-browser: " << why << "\n";
      break;
    }
  }
  FailAll(why);
}

void DevTools::Dispatch(const std::string& message) {
  // Without exceptions, text that is not JSON parses to a value that is not an object, which the
  // checks below treat as unreadable.
  Json m = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!m.is_object() && message.find("\\u") != std::string::npos) {
    // A page's string with an unpaired surrogate: U+FFFD stands for it.
    m = Json::parse(ReplaceLoneSurrogates(message), nullptr, /*allow_exceptions=*/false);
  }
  if (Tracing()) {
    Trace("<<", m.is_object() ? TraceText(m)
                              : "(" + std::to_string(message.size()) + " bytes that are not JSON)");
  }
  if (!m.is_object()) {
    std::cerr << "xel-browser: ignoring a message that is not a JSON object (" << message.size()
              << " bytes)\n";
    // A reply nobody can read fails its call now: waiting for the time-out
    // would only make the document look hung.
    if (const int number = LeadingId(message); number >= 0) {
      std::lock_guard lock(mutex_);
      const auto it = pending_.find(number);
      if (it != pending_.end()) {
        it->second->done = true;
        it->second->result = {false, {}, "the browser's reply could not be read"};
        pending_.erase(it);
        replied_.notify_all();
      }
    }
    return;
  }
  const auto id = m.find("id");
  if (id != m.end()) {
    if (!id->is_number_integer()) return;
    const int number = id->get<int>();
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(number);
    if (it == pending_.end()) return;  // late or unknown: nobody waits any more
    Pending& p = *it->second;
    p.done = true;
    const auto error = m.find("error");
    if (error != m.end()) {
      p.result.error =
          error->is_object() ? error->value("message", std::string("error")) : std::string("error");
    } else {
      const auto result = m.find("result");
      p.result.ok = true;
      p.result.result = result != m.end() ? std::move(*result) : Json::object();
    }
    pending_.erase(it);
    replied_.notify_all();
    return;
  }
  const auto method = m.find("method");
  // An event needs a string method and a handler; the handler runs on this reading thread, with no
  // lock held.
  if (method == m.end() || !method->is_string() || !handler_) return;
  const auto params = m.find("params");
  const auto session = m.find("sessionId");
  static const Json kNone = Json::object();
  handler_(
      method->get<std::string>(), params != m.end() && params->is_object() ? *params : kNone,
      session != m.end() && session->is_string() ? session->get<std::string>() : std::string());
}

void DevTools::CloseCommands() {
  // Under writeMutex_, so no write is halfway through on the descriptor as it closes; -1 makes
  // later writes fail and a second call do nothing.
  std::lock_guard lock(writeMutex_);
  if (toChrome_ >= 0) close(toChrome_);
  toChrome_ = -1;
}

void DevTools::Close() {
  if (pid_ > 0) {
    // Browser.close is waited for up to 5 seconds, and only while the connection is up.
    if (Connected()) Call("Browser.close", Json::object(), {}, std::chrono::seconds(5));
    CloseCommands();
    // Closing our end of the command pipe makes Chromium quit; give it a
    // few seconds before forcing it.
    int status = 0;
    bool exited = false;
    // 100 polls 50 ms apart give Chromium about 5 seconds to exit; a process that exits is reaped
    // here, and a killed one by the blocking waitpid.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) usleep(50000);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  CloseCommands();
  // The reader is joined before its descriptor is closed, so it never reads from a closed or
  // reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (fromChrome_ >= 0) close(fromChrome_);
  fromChrome_ = -1;
}

}  // namespace xel::chromium
