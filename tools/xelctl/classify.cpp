// xelctl classify: what the add-on would make of page addresses.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "command.h"
#include "json_list.h"
#include "relyingparty/list_file.h"
#include "relyingparty/relying_party_manager.h"
#include "relyingparty/sealed_list_file.h"

namespace xelctl {

namespace {

using namespace xel::relyingparty;

const char kClassifyHelp[] =
    "usage: xelctl classify [--list FILE [--id-list FILE]] [--table] URL...\n"
    "\n"
    "Classifies page addresses against a relying-party list file and an\n"
    "optional ID list file, sealed (as the add-on reads them) or plain. Without\n"
    "--list the current user's own two list files are used, as the add-on\n"
    "would use them ('xelctl list show' prints where they are). Every URL goes through one pair of managers in the order\n"
    "given, as pages do in one browser process, so the last-URL cache carries\n"
    "from one URL to the next; an empty URL (\"\") stands for the last page\n"
    "that matched.\n"
    "\n"
    "For each URL one JSON object is printed on its own line:\n"
    "  url               the URL as given\n"
    "  relyingParty      the page belongs to a listed site\n"
    "  domain            the matched record's Domain, or null\n"
    "  codePage          the security code is filled on this page\n"
    "  loginPage         registration is offered on this page\n"
    "  registrationUrl   the site's registration address adapted to the page,\n"
    "                    or null when the page is not a relying party's\n"
    "  registrationPage  the page address begins with registrationUrl\n"
    "  idRelyingParty    the page belongs to a site of the ID list\n"
    "  idPage            the device identifier is added to this page\n"
    "\n"
    "--table prints an aligned table for reading instead.\n"
    "\n"
    "example:\n"
    "  xelctl classify --list Xel.xwl --id-list Xid.xwl \\\n"
    "      https://www.example-bank.test/en/login https://shop.example.test/\n";

// The current user's list file as the add-on loads it; a note on stderr
// when it is missing or does not open.
void LoadUsersList(std::string_view name, XELRelyingPartyList* list) {
  // An empty path from ListFilePath and a file that does not exist are treated the same way: a
  // note is printed and `list` is left untouched.
  std::filesystem::path path = ListFilePath(name);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    std::cerr << "xelctl: note: no " << name << " at " << path.string() << "; using an empty list\n";
  } else if (!LoadListFile(path, list)) {
    std::cerr << "xelctl: warning: " << path.string()
              << " is damaged or not sealed with the list-file key; the add-on loads it as "
                 "the empty list\n";
  }
}

// One result per URL; its fields match the JSON keys ToJson writes, and an empty optional becomes
// null.
struct Row {
  std::string url;
  bool relyingParty = false;
  std::optional<std::string> domain;
  bool codePage = false;
  bool loginPage = false;
  std::optional<std::string> registrationUrl;
  bool registrationPage = false;
  bool idRelyingParty = false;
  bool idPage = false;
};

// The calls go through the same two managers for every URL, and each call can move their last-URL
// cache. The domain, code-page, login and registration questions are only asked of pages that
// match a relying party, and idPage only of ID relying parties.
Row Classify(CRelyingPartyManager& rp, CRelyingPartyManager& id, const std::string& url) {
  Row row;
  row.url = url;
  row.relyingParty = rp.IsRelyingParty(url);
  if (row.relyingParty) {
    std::string text;
    if (rp.GetDomain(url, &text)) row.domain = text;
    row.codePage = rp.IsCodePage(url);
    row.loginPage = rp.IsLoginPage(url);
    if (rp.GetRegistrationURL(url, &text)) {
      row.registrationUrl = text;
      // The page the answer is for: the last matched one when url is empty.
      const std::string page = url.empty() ? rp.LastURL() : url;
      row.registrationPage = page.starts_with(text);
    }
  }
  row.idRelyingParty = id.IsIdRelyingParty(url);
  row.idPage = row.idRelyingParty && id.IsIdPage(url);
  return row;
}

nlohmann::ordered_json ToJson(const Row& row) {
  auto orNull = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = row.url;
  j["relyingParty"] = row.relyingParty;
  j["domain"] = orNull(row.domain);
  j["codePage"] = row.codePage;
  j["loginPage"] = row.loginPage;
  j["registrationUrl"] = orNull(row.registrationUrl);
  j["registrationPage"] = row.registrationPage;
  j["idRelyingParty"] = row.idRelyingParty;
  j["idPage"] = row.idPage;
  return j;
}

void PrintTable(const std::vector<Row>& rows) {
  // The starting widths 3 and 4 are the lengths of the headers "URL" and "site", so the headers
  // always fit.
  std::size_t width = 3;
  std::size_t siteWidth = 4;
  // An empty URL is shown as a placeholder, and the placeholder's length is the one counted for
  // the column width.
  auto shown = [](const Row& r) { return r.url.empty() ? std::string("\"\" (last page)") : r.url; };
  for (const Row& r : rows) {
    width = std::max(width, shown(r).size());
    if (r.domain) siteWidth = std::max(siteWidth, r.domain->size());
  }
  auto yes = [](bool b) { return b ? "yes" : "-"; };
  std::printf("%-*s  %-*s  %-5s %-5s %-5s %-5s  %s\n", static_cast<int>(width), "URL",
              static_cast<int>(siteWidth), "site", "code", "login", "reg", "id",
              "registration address");
  for (const Row& r : rows) {
    std::printf("%-*s  %-*s  %-5s %-5s %-5s %-5s  %s\n", static_cast<int>(width), shown(r).c_str(),
                static_cast<int>(siteWidth), r.domain ? r.domain->c_str() : "-", yes(r.codePage),
                yes(r.loginPage), yes(r.registrationPage),
                r.idPage ? "page" : (r.idRelyingParty ? "site" : "-"),
                r.registrationUrl
                    ? (r.registrationUrl->empty() ? "(none)" : r.registrationUrl->c_str())
                    : "");
  }
}

int RunClassify(const Args& args) {
  std::string listPath;
  std::string idListPath;
  bool table = false;
  std::vector<std::string> urls;
  bool optionsDone = false;
  // Options may appear between URLs until "--"; after that every argument, even one starting with
  // "--", is a URL. Repeating --list or --id-list keeps the last file name.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && (a == "--list" || a == "--id-list")) {
      // The increment consumes the file name, so the loop goes on after it; an option with nothing
      // after it is a usage error (status 2).
      if (++i == args.size()) return Usage("classify", a + " needs a file name");
      (a == "--list" ? listPath : idListPath) = args[i];
    } else if (!optionsDone && a == "--table") {
      table = true;
    } else if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a.starts_with("--")) {
      return Usage("classify", "unknown option '" + a + "'");
    } else {
      urls.push_back(a);
    }
  }
  // Without --list, both of the user's files are loaded, so an --id-list given alone would be
  // ignored; it is rejected instead.
  if (listPath.empty() && !idListPath.empty()) {
    return Usage("classify", "--id-list needs --list (without both, the user's files are used)");
  }
  if (urls.empty()) return Usage("classify", "no URL given");

  XELRelyingPartyList list;
  XELRelyingPartyList idList;
  std::string error;
  if (listPath.empty()) {
    LoadUsersList(kRelyingPartyListFileName, &list);
    LoadUsersList(kIdListFileName, &idList);
  } else {
    // Files named on the command line fail the command (status 1) when unreadable, unlike the
    // user's own files, which only print a warning.
    if (!ReadListFileForTool(listPath, &list, &error)) return Fail(error);
    if (!idListPath.empty() && !ReadListFileForTool(idListPath, &idList, &error)) return Fail(error);
  }
  // Catches an ID list passed as --list: it has ID records but no relying-party records, so every
  // page would classify as unlisted.
  if (list.RelyingParties.empty() && !list.IdRelyingParties.empty()) {
    std::cerr << "xelctl: warning: " << listPath << " holds ID records; pass it with --id-list\n";
  }
  // Managers without a file behind them: classifying never writes.
  CRelyingPartyManager rp(std::move(list), {});
  CRelyingPartyManager id({}, std::move(idList));
  std::vector<Row> rows;
  for (const std::string& url : urls) {
    rows.push_back(Classify(rp, id, url));
    // JSON lines are printed as each URL is classified, while the table has to wait for all rows,
    // because its column widths depend on every row.
    if (!table) std::cout << DumpJson(ToJson(rows.back()), -1) << "\n";
  }
  if (table) PrintTable(rows);
  return 0;
}

const XelctlCommand kClassify{"classify", "Show how page addresses are classified", kClassifyHelp,
                              RunClassify};

}  // namespace

}  // namespace xelctl
