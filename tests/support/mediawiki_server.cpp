/*
 * Gives each test server its own copy of an installed wiki and serves it with PHP's built-in web
 * server. Create() gets the template from WikiTemplate(), copies it into a temporary folder and
 * calls Start(), which picks a port, writes the settings for it and launches PHP; WaitUntilReady()
 * then polls the API until the wiki answers. The copied LocalSettings.php keeps a placeholder
 * address, and each start derives Instance.php from it without changing it. Failures travel back
 * as util::Status or util::Result, where an empty status means success, and exceptions from
 * ChildProcess are turned into such errors.
 */
#include "support/mediawiki_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/temp_files.hpp"
#include "util/file.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhp = "/usr/bin/php";
constexpr const char* kWikiRoot = "/usr/share/mediawiki";
// Changes with anything below that shapes the installed wiki, so that no older template
// is used.
constexpr int kTemplateFormat = 1;
constexpr std::string_view kAdminUser = "WikiAdmin";
constexpr std::string_view kAdminPassword = "Wiki-admin-pass-5817";
// The installer writes this address into the settings; every server puts its own there.
constexpr std::string_view kServerPlaceholder = "http://quillnest-wiki.invalid";
// Applies to each script by itself. Install() runs three in a row, so a slow installation may take
// up to about 360 s before it fails.
constexpr auto kInstallLimit = std::chrono::seconds(120);
// Counted anew for each attempt in Start().
constexpr auto kStartLimit = std::chrono::seconds(30);

static_assert(MediaWikiServer::kBotPassword.size() == 32, "a bot password has 32 characters");

util::Status WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test makes a failed flush of the last bytes, on a full disk say, count as
  // an error too.
  out.close();
  if (!out) return util::MakeError("cannot write " + file.string());
  return std::nullopt;
}

// Replaces the one occurrence of `from` in `text`.
util::Status ReplaceOnce(std::string& text, std::string_view from, std::string_view to) {
  // The second search starts one character after the first hit. No hit or two hits leave the text
  // unchanged and give an error, so a change in what the installer writes shows up here and not as
  // a wiki with wrong settings.
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    return util::MakeError("the wiki's settings do not hold " + std::string(from) + " exactly once");
  }
  text.replace(at, from.size(), to);
  return std::nullopt;
}

// This is the child's whole environment, so none of the test's own variables reach PHP.
// MW_CONFIG_FILE makes MediaWiki load the named settings file; it is left out for an empty path,
// as when install.php has yet to write one.
std::map<std::string, std::string> PhpEnvironment(const fs::path& settings) {
  std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  if (!settings.empty()) environment["MW_CONFIG_FILE"] = settings.string();
  return environment;
}

// PHP's compiled scripts, kept on disk for every server of this user: a new server's
// first answer then takes a tenth of a second instead of half a second. PHP checks each
// file against its script's time stamp and its own checksum.
fs::path CompiledScripts() {
  // The user id keeps the folders of different users apart: user 1000 gets a name ending in
  // "-1000".
  const fs::path folder = fs::temp_directory_path() / ("quillnest-mediawiki-opcache-" + std::to_string(geteuid()));
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

// PHP's options for the wiki's scripts and its web server: compiled scripts kept, in
// memory and on disk.
std::vector<std::string> PhpOptions() {
  // PHP leaves opcache off for command-line scripts unless enable_cli turns it on.
  return {"-d", "opcache.enable_cli=1", "-d", "opcache.file_cache=" + CompiledScripts().string()};
}

// Runs one of the wiki's command-line scripts to its end.
util::Status RunPhp(const std::vector<std::string>& args, const fs::path& settings = {}) {
  try {
    // PHP's own options must come before the script's name, because everything after the name is
    // passed to the script.
    std::vector<std::string> argv = PhpOptions();
    argv.insert(argv.end(), args.begin(), args.end());
    // The working directory lets callers name scripts relative to the wiki's root, such as
    // "maintenance/install.php". The last value is end_with_parent.
    ChildProcess script({kPhp, argv, kWikiRoot, PhpEnvironment(settings), true});
    const auto status = script.WaitForExit(kInstallLimit);
    // An empty status means the script was still running at the limit; the destructor of `script`
    // then kills it. That destructor also deletes the captured output, so the error text has to be
    // built before leaving this block.
    if (status && *status == 0) return std::nullopt;
    std::string command = "php";
    for (const auto& arg : args) command += " " + arg;
    return util::MakeError(command + (status ? " failed (exit status " + std::to_string(*status) + ")"
                                             : " did not end in time") +
                           ":\n" + script.Stderr());
  } catch (const std::exception& e) {
    return util::MakeError(std::string("cannot run php: ") + e.what());
  }
}

// Installs a wiki into `folder`: its settings file and its SQLite databases under data/.
util::Status Install(const fs::path& folder) {
  const fs::path settings = folder / "LocalSettings.php";
  if (auto error = RunPhp({"maintenance/install.php", "--quiet", "--dbtype=sqlite",
                           "--dbpath=" + (folder / "data").string(), "--dbname=wiki",
                           "--server=" + std::string(kServerPlaceholder), "--scriptpath=",
                           "--confpath=" + folder.string(), "--pass=" + std::string(kAdminPassword),
                           "--skins=Vector", "--lang=en", "Quillnest test wiki", std::string(kAdminUser)})) {
    return error;
  }
  // The installer writes the data folder as an absolute path. For the folder /tmp/w, the text
  // "/tmp/w/data" with its quotes becomes a PHP expression that starts from __DIR__, so a settings
  // file works only when it lies beside its data folder.
  auto text = util::ReadFile(settings.string());
  if (!text) return text.error();
  // The data folder moves with the copy; the address is each server's own.
  if (auto error = ReplaceOnce(*text, "\"" + (folder / "data").string() + "\"", "__DIR__ . \"/data\"")) {
    return error;
  }
  *text +=
      "\n# Test wiki: nothing sent by mail, no sign-in throttle, no calls to other hosts.\n"
      "$wgEnableEmail = false;\n"
      "$wgPasswordAttemptThrottle = [];\n"
      "$wgUseInstantCommons = false;\n"
      "$wgPingback = false;\n";
  // The settings must be on disk before the next two scripts run, since both load them.
  if (auto error = WriteFile(settings, *text)) return error;

  // The user has to exist before a bot password can be added to it, so this script runs first.
  const std::string conf = "--conf=" + settings.string();
  if (auto error = RunPhp({"maintenance/createAndPromote.php", conf, std::string(MediaWikiServer::kUser),
                           std::string(MediaWikiServer::kPassword)},
                          settings)) {
    return error;
  }
  // Splits the login name at the "@": "Alice@peerbot" gives the user "Alice" and the app id
  // "peerbot". The part before the "@" must equal kUser, the account just created.
  const std::string_view bot = MediaWikiServer::kBotName;
  return RunPhp({"maintenance/createBotPassword.php", conf, "--appid=" + std::string(bot.substr(bot.find('@') + 1)),
                 "--grants=basic", std::string(bot.substr(0, bot.find('@'))),
                 std::string(MediaWikiServer::kBotPassword)},
                settings);
}

// The installed wiki that every server copies, made once per machine (per user and wiki
// version).
util::Result<fs::path> WikiTemplate() {
  // Keeps two threads of this process from preparing the template at the same time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  struct stat version {};
  // The size and time stamp of this file stand for the wiki's version, so an upgrade that changes
  // either leads to a new template.
  const std::string defines = std::string(kWikiRoot) + "/includes/Defines.php";
  if (stat(defines.c_str(), &version) != 0 || access(kPhp, X_OK) != 0) {
    return util::MakeError("MediaWiki or PHP is missing: run scripts/setup.sh");
  }
  // With format 1, user 1000, a size of 9000 and a time stamp of 1700000000 the name ends in
  // "template-1-1000-9000-1700000000".
  const fs::path ready = fs::temp_directory_path() /
                         ("quillnest-mediawiki-template-" + std::to_string(kTemplateFormat) + "-" +
                          std::to_string(geteuid()) + "-" + std::to_string(version.st_size) + "-" +
                          std::to_string(version.st_mtime));
  // The first function tells a usable template by its database file. That name follows from
  // --dbpath and --dbname in Install(), so they must change together.
  auto made = MakeSharedFolder(
      ready, [](const fs::path& folder) { return fs::exists(folder / "data" / "wiki.sqlite"); }, Install);
  if (!made) return made.error();
  return made->path;
}

}  // namespace

util::Result<std::unique_ptr<MediaWikiServer>> MediaWikiServer::Create() {
  auto wiki_template = WikiTemplate();
  if (!wiki_template) return wiki_template.error();
  auto folder = MakeTempFolder("quillnest-mediawiki-");
  if (!folder) return folder.error();
  // From here on the object owns the folder, so each later error return deletes it through the
  // destructor. The constructor is private, which rules out std::make_unique.
  std::unique_ptr<MediaWikiServer> server(new MediaWikiServer(*folder));
  std::error_code copied;
  fs::copy(*wiki_template, *folder, fs::copy_options::recursive, copied);
  if (copied) return util::MakeError("cannot copy the wiki template: " + copied.message());
  if (auto error = server->Start()) return *error;
  return server;
}

MediaWikiServer::~MediaWikiServer() {
  // PHP has to end before its folder is removed, or it could still be writing there. php_ is empty
  // when Start() failed before launching it.
  if (php_) php_->Stop();
  php_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string MediaWikiServer::ApiUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api.php"; }

std::string MediaWikiServer::Log() const { return php_ ? php_->Stderr() : std::string(); }

util::Status MediaWikiServer::Start() {
  // Read once and kept unchanged; each attempt below fills the placeholder in a fresh copy.
  auto settings = util::ReadFile((folder_ / "LocalSettings.php").string());
  if (!settings) return settings.error();
  const fs::path instance_settings = folder_ / "Instance.php";
  // The free port may be taken again before PHP binds it; then try another.
  util::Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = static_cast<std::uint16_t>(FreeLoopbackPort());
    std::string text = *settings;
    if (auto error = ReplaceOnce(text, kServerPlaceholder, "http://127.0.0.1:" + std::to_string(port_))) {
      return error;
    }
    // Written beside LocalSettings.php so that __DIR__ leads to this server's own data folder.
    if (auto error = WriteFile(instance_settings, text)) return error;
    std::vector<std::string> argv = PhpOptions();
    // The scripts are served straight from the shared installation; only the settings file named
    // in the environment makes this wiki a separate one.
    argv.insert(argv.end(), {"-S", "127.0.0.1:" + std::to_string(port_), "-t", kWikiRoot});
    try {
      php_ = std::make_unique<ChildProcess>(
          ChildProcess::Options{kPhp, argv, folder_.string(), PhpEnvironment(instance_settings), true});
    } catch (const std::exception& e) {
      return util::MakeError(std::string("cannot run php: ") + e.what());
    }
    started = WaitUntilReady();
    // An empty `started` means the wiki is ready. Of the failures only a taken port is worth
    // another attempt; any other one, or the third taken port, is returned to the caller.
    if (!started || Log().find("Address already in use") == std::string::npos) break;
  }
  return started;
}

util::Status MediaWikiServer::WaitUntilReady() {
  const std::string request =
      BrowserRequest("GET", "/api.php?action=query&meta=siteinfo&format=json", port_);
  const auto deadline = Clock::now() + kStartLimit;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    // A limit of zero checks once without waiting, so a PHP that has already ended is reported at
    // once with its log.
    if (auto status = php_->WaitForExit(std::chrono::milliseconds(0))) {
      return util::MakeError("php -S ended at start-up (exit status " + std::to_string(*status) + "):\n" + Log());
    }
    // Fetch() may itself wait up to its default of 5 s, and the deadline is checked only between
    // requests, so the whole wait can run somewhat past kStartLimit.
    if (auto response = Fetch(port_, request)) {
      // Status 200 alone is not proof, since MediaWiki's API can report errors with it; the site's
      // name in the body shows that the query was answered.
      if (response->status == 200 && response->body.find("\"sitename\"") != std::string::npos) {
        return std::nullopt;
      }
      last = "status " + std::to_string(response->status) + ": " + response->body.substr(0, 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping first makes the log below complete. It stays readable, as the capture file lives
  // until php_ is destroyed.
  php_->Stop();
  return util::MakeError("the wiki did not answer within " + std::to_string(kStartLimit.count()) + " s (" + last +
                         "):\n" + Log());
}

}  // namespace testsupport
