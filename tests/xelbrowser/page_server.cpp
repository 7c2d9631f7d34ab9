#include "page_server.h"

#include <cctype>
#include <chrono>

namespace xel::test {

// The code page: a form that posts the code, a frame of another site with an
// input of the same ID, and a line that shows what the page's input
// listener saw. `mode` adds what a page may do to its visitors.
std::string CodePage(const std::string& mode, int port) {
  const std::string other = "http://frames.other.test:" + std::to_string(port);
  std::string action = "/en/verified";
  std::string script;
  if (mode == "204") {
    action = "/en/accepted";  // answered with 204: the page stays
  } else if (mode == "hostile") {
    // A page that redefines what a host might call: none of it may stop the
    // host's own calls, which see the DOM's own methods. It also names an
    // element after the hosts' operations (a global of every world) and
    // makes up the events that report a document's completion.
    script =
        "const d=document.createElement('div');d.id='XelDomOperations';"
        "document.body.appendChild(d);window.dispatchEvent(new Event('load'));"
        "window.dispatchEvent(new PageTransitionEvent('pageshow',{persisted:true}));"
        "document.getElementById=()=>null;Document.prototype.getElementById=()=>null;"
        "Document.prototype.querySelectorAll=()=>[];Element.prototype.getAttribute=()=>'x';"
        "HTMLFormElement.prototype.submit=function(){document.title='fake submit'};"
        "HTMLElement.prototype.click=function(){};"
        "Object.defineProperty(HTMLInputElement.prototype,'value',{set(v){},get(){return ''}});"
        "EventTarget.prototype.dispatchEvent=function(){return true};"
        "Array.from=()=>[];String.prototype.toLowerCase=function(){return 'zz'};"
        "window.Event=function(){throw new Error('no events')};";
  } else if (mode == "busy") {
    script =
        "document.getElementById('otp-code').addEventListener('input',()=>{"
        "const t=Date.now();while(Date.now()-t<60000){}});";
  }
  return "<!doctype html><html><head><meta charset='utf-8'></head><body><h1>Security code</h1>"
         "<form name='codeForm' method='post' action='" +
         action +
         "'>"
         "<input id='otp-code' name='securityCode'>"
         "<input type='submit' id='otp-submit' value='Verify'></form>"
         "<iframe src='" +
         other +
         "/frame'></iframe>"
         "<p id='typed'></p><script>document.getElementById('otp-code')"
         ".addEventListener('input',e=>{document.getElementById('typed').textContent="
         "e.target.value});" +
         script + "</script></body></html>";
}

PageServer::PageServer() {
  server_.Get("/en/verify", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(CodePage(req.get_param_value("mode"), port_), "text/html");
  });
  server_.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><form method='post' action='/frame-post'>"
        "<input id='otp-code' name='securityCode'></form></body></html>",
        "text/html");
  });
  server_.Post("/frame-post", [this](const httplib::Request&, httplib::Response& res) {
    Record("frame");
    res.set_content("no", "text/plain");
  });
  server_.Post("/en/verified", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req.get_param_value("securityCode"));
    res.set_content("<html><body>signed in</body></html>", "text/html");
  });
  server_.Post("/en/accepted", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req.get_param_value("securityCode"));
    res.status = 204;
  });
  // Test pages: the body is the "html" parameter.
  server_.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset='utf-8'>" + req.get_param_value("html"),
                    "text/html; charset=utf-8");
  });
  server_.Post("/posted", [this](const httplib::Request& req, httplib::Response& res) {
    std::string fields;
    for (const auto& [key, value] : req.params) fields += key + "=" + value + ";";
    Record(fields);
    res.set_content("<html><body>posted</body></html>", "text/html");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PageServer::~PageServer() {
  server_.stop();
  thread_.join();
}

std::vector<std::string> PageServer::Received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void PageServer::Record(const std::string& what) {
  std::lock_guard lock(mutex_);
  received_.push_back(what);
}

std::string PageServer::Page(const std::string& html) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/page?html=" + Encode(html);
}

std::string Encode(const std::string& text) {
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace xel::test
