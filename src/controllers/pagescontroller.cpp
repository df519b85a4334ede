#include "controllers/pagescontroller.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controllers/answers.hpp"
#include "controllers/form_guard.hpp"
#include "controllers/page_cookies.hpp"
#include "controllers/page_query.hpp"
#include "model/page_store.hpp"
#include "model/tag_table.hpp"
#include "router/generate/id.hpp"
#include "router/response/text.hpp"
#include "server/server.hpp"
#include "template/markdown.hpp"
#include "util/ascii.hpp"
#include "util/failure_limiter.hpp"
#include "util/form.hpp"
#include "util/log.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"
#include "viewmodel/pagelist.hpp"
#include "viewmodel/pageview.hpp"

namespace controllers {

router::Router PagesController;

namespace {

using router::auth::User;
using Kind = model::SaveOutcome::Kind;

constexpr std::string_view kPagesPrefix = "/pages/";
constexpr std::string_view kUsersPrefix = "/users/";
constexpr std::string_view kReadOnly = "GET, HEAD";
// The most a form of the pages may send: a body of kPageBodyBytes in any script,
// percent-encoded (three bytes for every byte beyond ASCII), its line breaks as CR LF,
// and the other fields. The HTTP layer refuses a longer one before reading it.
constexpr std::size_t kFormBodyBytes = 3 * model::kPageBodyBytes + (1 << 20);
constexpr std::int64_t kDefaultSavesPerMinute = 30;

// Saves by user within the last minute; none when pages.savesPerMinute is negative.
std::unique_ptr<util::FailureLimiter> save_limiter;

// The pages' templates, each registered when the site has it; a failure is kept for the
// page's answers.
struct PageTemplate {
  std::string_view name;
  util::Status failure;
};
std::array<PageTemplate, 5> page_templates = {
    {{"page", {}}, {"edit", {}}, {"history", {}}, {"revision", {}}, {"userpages", {}}}};

std::string RoleOf(const User* user) { return user ? user->DataValue("role") : std::string(); }

// True, after answering 503, when the template of the page `name` could not be
// registered: then the page is not available, whatever the request.
bool Unavailable(http::ResponseWriter& w, std::string_view name) {
  for (const auto& page : page_templates) {
    if (page.name == name && page.failure) {
      util::log::Limited("Page templates:", "Page templates: " + page.failure->message);
      router::response::Text(w, 503, "This page is not available.");
      return true;
    }
  }
  return false;
}

void DatabaseDown(http::ResponseWriter& w, const util::Error& error) {
  util::log::Limited("Pages:", "Pages: " + error.message);
  router::response::Text(w, 503, "The archive cannot be read just now; try again in a moment.");
}

std::string PagePath(std::string_view id) { return std::string(kPagesPrefix) + std::string(id); }

std::string SignInURL(std::string_view back_to) { return "/auth/signin?next=" + util::QueryEscape(back_to); }

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 1) return std::nullopt;
  return number;
}

// ---- the form --------------------------------------------------------------------------

model::PageDraft DraftFrom(const http::Request& req) {
  model::PageDraft draft;
  draft.Name = req.FormValue("name").value_or("");
  draft.Category = req.FormValue("category").value_or("");
  draft.FictionalDate = req.FormValue("fictionalDate").value_or("");
  draft.PrimaryTagID = req.FormValue("primaryTag").value_or("");
  draft.Body = req.FormValue("body").value_or("");
  draft.Summary = req.FormValue("summary").value_or("");
  if (auto tags = req.Form().find("tags"); tags != req.Form().end()) draft.TagIDs = tags->second;
  draft.Normalize();
  return draft;
}

// A new page's one-time key, which becomes its ID: the form's own when it has one, else
// a new one.
std::string KeyFrom(const http::Request& req) {
  std::string key = req.FormValue("key").value_or("");
  return model::IsPageID(key) ? key : router::generate::ID();
}

viewmodel::PageForm NewForm(std::string_view id) {
  viewmodel::PageForm form;
  form.PageID = std::string(id);
  form.Action = id.empty() ? std::string(kPagesPrefix) + "new" : PagePath(id) + "/edit";
  return form;
}

// The form with what it holds, a token for the browser, and the tags to choose from
// (unless the database has just failed: asking it again would only keep the writer
// waiting for another time-out).
void ShowForm(http::ResponseWriter& w, const http::Request& req, const User* user, int status,
              viewmodel::PageForm form, std::string_view name = "", bool database_up = true) {
  form.Setup(user, name);
  RenewSessionCookie(w, req, user);
  form.FormToken = PageFormToken(w, req);
  if (!database_up) {
    // The choices stay unread.
  } else if (auto tags = model::ListTags(model::DisabledTags::kHidden)) {
    for (auto& stored : *tags) form.Tags.push_back(std::move(stored.tag));
  } else {
    util::log::Limited("Pages:", "Pages: " + tags.error().message);
  }
  // The chosen tags stay choices, also when the list could not be read (or leaves them
  // out, being disabled).
  auto keep_choice = [&](const std::string& id, const model::Tag& shown) {
    if (std::none_of(form.Tags.begin(), form.Tags.end(), [&](const auto& t) { return t.ID == id; })) {
      form.Tags.push_back(shown);
    }
  };
  if (!form.Draft.PrimaryTagID.empty()) {
    keep_choice(form.Draft.PrimaryTagID, {form.Draft.PrimaryTagID, "", form.Draft.PrimaryTagID});
  }
  for (const auto& id : form.Draft.TagIDs) {
    const auto known =
        std::find_if(form.KnownTags.begin(), form.KnownTags.end(), [&](const auto& t) { return t.ID == id; });
    keep_choice(id, known != form.KnownTags.end() ? *known : model::Tag{id, "", id});
  }
  w.Header().Set("Cache-Control", "no-store");
  view::Render(w, req, "edit", status, form.ToValue());
}

constexpr std::string_view kCannotSave =
    "The archive could not save your text just now. It is kept below: send it again in a moment (a save that "
    "went through after all is not made twice).";

struct Refusal {
  int status;
  std::string message;
  bool sign_in = false;
};

// Why a save must not go ahead, with the status to answer; none when it may. Every check
// that holds back any save belongs here, before the draft is looked at.
std::optional<Refusal> SaveRefusal(const http::Request& req, const User* user) {
  if (auto refused = FormRefusal(req)) {
    return Refusal{403, "The form could not be sent: " + *refused + ". Your text is kept below."};
  }
  if (user == nullptr && router::UserLookupFailure()) {
    util::log::Limited("Pages:", "Pages: " + router::UserLookupFailure()->message);
    return Refusal{503, std::string(kCannotSave)};
  }
  if (user == nullptr) {
    return Refusal{
        401,
        "You are not signed in (any more). Sign in in another tab or window, then send the form again: "
        "your text is kept below.",
        true};
  }
  if (!model::MayWrite(RoleOf(user))) {
    return Refusal{403, "Your role (" + RoleOf(user) + ") may not write pages. Your text is kept below."};
  }
  return std::nullopt;
}

// How long `user` must wait before another save; zero when this one may go on, which
// then counts.
std::chrono::seconds SaveWait(const User& user) {
  if (!save_limiter) return std::chrono::seconds::zero();
  return std::chrono::ceil<std::chrono::seconds>(save_limiter->Take(user.FullID()));
}

// POST of the form: a new page when `id` is empty, else a new revision of page `id`.
bool Save(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id) {
  if (Unavailable(w, "edit")) return true;
  viewmodel::PageForm form = NewForm(id);
  form.Draft = DraftFrom(req);
  if (id.empty()) form.Key = KeyFrom(req);
  std::string name = form.Draft.Name;
  auto refuse = [&](int status, std::string message, bool sign_in = false) {
    form.Error = std::move(message);
    form.SignInNeeded = sign_in;
    form.SignInURL = SignInURL(form.Action);
    ShowForm(w, req, user, status, std::move(form), name, status != 503);
    return true;
  };
  const auto base = Number(req.FormValue("base").value_or(""));
  if (base) form.BaseRevision = *base;
  if (auto refusal = SaveRefusal(req, user))
    return refuse(refusal->status, refusal->message, refusal->sign_in);
  if (const auto wait = SaveWait(*user); wait > wait.zero()) {
    w.Header().Set("Retry-After", std::to_string(wait.count()));
    return refuse(429,
                  "You have saved as often as a minute allows. Your text is kept below: send it again in " +
                      std::to_string(wait.count()) + (wait.count() == 1 ? " second." : " seconds."));
  }
  if (!id.empty()) {
    if (!base) return refuse(400, "The form does not say which revision it started from; reload the page.");
    auto page = viewmodel::ShownPageFor(id);
    if (!page) {
      return refuse(
          503, "The archive cannot be reached just now. Your text is kept below: send it again in a moment.");
    }
    if (!*page) return false;
    name = (*page)->name;
    if (!model::MayEdit(user->ID, RoleOf(user), (*page)->author)) {
      return refuse(403, "Only the page's author or an admin may edit it. Your text is kept below.");
    }
  }
  if (auto problem = form.Draft.Validate()) return refuse(400, problem->message);

  auto outcome = id.empty() ? model::CreatePage(form.Draft, user->ID, form.Key)
                            : model::SavePage(id, form.BaseRevision, form.Draft, user->ID);
  if (!outcome) {
    // Also when the COMMIT itself failed, and the save may have gone through: the form's
    // key (a new page) or its base revision (an edit) keep it from being made twice.
    util::log::Limited("Pages:", "Pages: " + outcome.error().message);
    return refuse(503, std::string(kCannotSave));
  }
  switch (outcome->kind) {
    case Kind::kSaved: SeeOther(w, PagePath(outcome->page.header.ID)); return true;
    case Kind::kConflict:
      if (id.empty()) {
        // The key is taken: this form made a page before, with another text since.
        form.Key = router::generate::ID();
        return refuse(409,
                      "This form was sent before and made the page " + PagePath(outcome->page.header.ID) +
                          ". Your text is kept below: send it again to make another page, or edit that page "
                          "to change it.");
      }
      form.BaseRevision = outcome->page.Current;
      form.Theirs = std::move(outcome->page);
      return refuse(
          409,
          "Someone saved this page while you were editing it. Their text is shown below yours: merge "
          "the two in your text, then save again.");
    case Kind::kInvalid: return refuse(400, outcome->problem);
    case Kind::kNotFound: return false;
  }
  return false;
}

bool FormPage(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id) {
  if (Unavailable(w, "edit")) return true;
  viewmodel::PageForm form = NewForm(id);
  if (user == nullptr) {
    SeeOther(w, SignInURL(form.Action));
    return true;
  }
  if (!model::MayWrite(RoleOf(user))) {
    router::response::Text(w, 403, "Forbidden: your role (" + RoleOf(user) + ") may not write pages.");
    return true;
  }
  std::string name;
  if (id.empty()) form.Key = router::generate::ID();
  if (!id.empty()) {
    auto page = model::FindPage(id);
    if (!page) {
      DatabaseDown(w, page.error());
      return true;
    }
    if (!*page) return false;
    if (!model::MayEdit(user->ID, RoleOf(user), (*page)->header.Author)) {
      router::response::Text(w, 403, "Forbidden: only the page's author or an admin may edit it.");
      return true;
    }
    name = (*page)->header.Name;
    form.BaseRevision = (*page)->Current;
    form.Draft = model::DraftOf(**page);
    for (const auto& stored : (*page)->Tags) form.KnownTags.push_back(stored.tag);
  }
  ShowForm(w, req, user, 200, std::move(form), name);
  return true;
}

// POST of the form's text to see it rendered: {"html": "..."}, the Markdown as the page
// would show it, for the edit form's preview (ui/preview.js).
bool Preview(http::ResponseWriter& w, http::Request& req, const User* user) {
  if (auto refusal = SaveRefusal(req, user)) {
    router::response::Text(w, refusal->status, refusal->message);
    return true;
  }
  model::PageDraft draft;
  draft.Name = "preview";
  draft.Body = req.FormValue("body").value_or("");
  draft.Normalize();
  if (auto problem = draft.Validate()) {
    router::response::Text(w, 400, problem->message);
    return true;
  }
  const std::string json = nlohmann::json{{"html", tmpl::MarkdownToHTML(draft.Body)}}.dump();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(json);
  return true;
}

// ---- reading ---------------------------------------------------------------------------

// The visitor's token for a page: one made now when the page holds forms that must carry
// it (such a page is not to be stored), else as every page with the account area has it.
std::string TokenFor(http::ResponseWriter& w, const http::Request& req, const User* user, bool page_has_forms) {
  if (!page_has_forms) return AccountFormToken(w, req, user);
  w.Header().Set("Cache-Control", "no-store");
  RenewSessionCookie(w, req, user);
  return PageFormToken(w, req);
}

// The page `id` from the cache; false (declined: the router's 404) when there is none,
// true when the answer has been written (503).
util::Result<std::shared_ptr<const viewmodel::ShownPage>> PageOrAnswer(http::ResponseWriter& w,
                                                                       std::string_view id, bool& answered) {
  auto page = viewmodel::ShownPageFor(id);
  answered = false;
  if (!page) {
    DatabaseDown(w, page.error());
    answered = true;
  }
  return page;
}

bool ViewPage(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id) {
  if (Unavailable(w, "page")) return true;
  bool answered = false;
  auto page = PageOrAnswer(w, id, answered);
  if (answered) return true;
  if (!*page) return false;
  viewmodel::PageView view;
  view.Setup(user, *page);
  view.FormToken = AccountFormToken(w, req, user);
  view::Render(w, req, "page", 200, view.ToValue());
  return true;
}

bool History(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id) {
  if (Unavailable(w, "history")) return true;
  bool answered = false;
  auto page = PageOrAnswer(w, id, answered);
  if (answered) return true;
  if (!*page) return false;
  auto revisions = model::Revisions(id);
  if (!revisions) {
    DatabaseDown(w, revisions.error());
    return true;
  }
  viewmodel::HistoryView view;
  view.Setup(user, *page, std::move(revisions).value());
  view.FormToken = TokenFor(w, req, user, view.CanRestore);
  view::Render(w, req, "history", 200, view.ToValue());
  return true;
}

// One revision; `error` and `status` for a refused restore.
bool ShowRevision(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id,
                  std::int64_t number, int status = 200, std::string error = "") {
  if (Unavailable(w, "revision")) return true;
  bool answered = false;
  auto page = PageOrAnswer(w, id, answered);
  if (answered) return true;
  if (!*page) return false;
  auto revision = model::FindRevision(id, number);
  if (!revision) {
    DatabaseDown(w, revision.error());
    return true;
  }
  if (!*revision) return false;
  viewmodel::RevisionView view;
  view.Setup(user, std::move(**revision), **page);
  view.Error = std::move(error);
  view.FormToken = TokenFor(w, req, user, view.CanRestore);
  view::Render(w, req, "revision", status, view.ToValue());
  return true;
}

bool Restore(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view id) {
  if (Unavailable(w, "revision")) return true;
  if (auto refused = FormRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refused);
    return true;
  }
  const auto number = Number(req.FormValue("revision").value_or(""));
  const auto base = Number(req.FormValue("base").value_or(""));
  if (!number || !base) {
    router::response::Text(w, 400, "Bad Request: the form names no revision.");
    return true;
  }
  const std::string back = PagePath(id) + "/revisions/" + std::to_string(*number);
  if (user == nullptr && router::UserLookupFailure()) {
    DatabaseDown(w, *router::UserLookupFailure());
    return true;
  }
  if (user == nullptr) {
    router::response::Text(w, 401, "Sign in to restore a revision: " + SignInURL(back));
    return true;
  }
  bool answered = false;
  auto page = PageOrAnswer(w, id, answered);
  if (answered) return true;
  if (!*page) return false;
  if (!model::MayEdit(user->ID, RoleOf(user), (*page)->author)) {
    router::response::Text(w, 403,
                           "Forbidden: only the page's author or an admin may restore its revisions.");
    return true;
  }
  if (const auto wait = SaveWait(*user); wait > wait.zero()) {
    w.Header().Set("Retry-After", std::to_string(wait.count()));
    router::response::Text(w, 429,
                           "Too Many Requests: you have saved as often as a minute allows; try again in " +
                               std::to_string(wait.count()) + " s.");
    return true;
  }
  auto outcome = model::RestoreRevision(id, *number, *base, user->ID);
  if (!outcome) {
    DatabaseDown(w, outcome.error());
    return true;
  }
  switch (outcome->kind) {
    case Kind::kSaved: SeeOther(w, PagePath(id)); return true;
    case Kind::kConflict:
      return ShowRevision(w, req, user, id, *number, 409,
                          "The page changed since you looked at it: it is now at revision " +
                              std::to_string(outcome->page.Current) +
                              ". Look at it again before you restore.");
    case Kind::kInvalid: router::response::Text(w, 400, "Bad Request: " + outcome->problem); return true;
    case Kind::kNotFound: return false;
  }
  return false;
}

bool UserPages(http::ResponseWriter& w, http::Request& req, const User* user, std::string_view name) {
  if (Unavailable(w, "userpages")) return true;
  model::PageQuery query;
  query.Author = std::string(name);
  query.Number = PageNumberOf(req);
  viewmodel::PageList list;
  list.setupBase(user, "Pages by " + query.Author);
  list.Fill(*viewmodel::ListedPagesFor(query));
  list.FormToken = AccountFormToken(w, req, user);
  view::Render(w, req, "userpages", 200, list.ToValue());
  return true;
}

// ---- the addresses ---------------------------------------------------------------------

std::vector<std::string_view> Segments(std::string_view rest) {
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// The pages' forms come URL-encoded (the browser's default). Another encoding, such as
// multipart/form-data, is not read: it is refused with 415 rather than taken for a form
// without fields. True when the request has been answered so.
bool OtherEncoding(http::ResponseWriter& w, const http::Request& req) {
  const auto type = req.header.Get("Content-Type");
  if (!type && req.body.empty()) return false;
  const std::string_view media = type ? std::string_view(*type) : std::string_view();
  if (util::ascii::Lowered(util::ascii::TrimOWS(media.substr(0, media.find(';')))) ==
      "application/x-www-form-urlencoded") {
    return false;
  }
  router::response::Text(
      w, 415, "Unsupported Media Type: the form must be sent as application/x-www-form-urlencoded.");
  return true;
}

bool ReadOnly(http::ResponseWriter& w, const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  MethodNotAllowed(w, kReadOnly);
  return false;
}

bool PageRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, User* user) {
  // The router matched "/pages/" in any letter case; IDs and the words after them are
  // lower case.
  const auto segments = Segments(std::string_view(req.path).substr(kPagesPrefix.size()));
  const std::string_view first = segments[0];
  if (segments.size() == 1 && first == "new") {
    if (req.method == "POST") return OtherEncoding(w, req) || Save(w, req, user, "");
    if (ReadOnly(w, req)) return FormPage(w, req, user, "");
    return true;
  }
  if (segments.size() == 1 && first == "preview") {
    if (req.method == "POST") return Preview(w, req, user);
    MethodNotAllowed(w, "POST");
    return true;
  }
  if (!model::IsPageID(first)) return false;
  const std::string_view what = segments.size() > 1 ? segments[1] : "";
  if (segments.size() == 1) return !ReadOnly(w, req) || ViewPage(w, req, user, first);
  if (segments.size() == 2 && what == "edit") {
    if (req.method == "POST") return OtherEncoding(w, req) || Save(w, req, user, first);
    return !ReadOnly(w, req) || FormPage(w, req, user, first);
  }
  if (segments.size() == 2 && what == "history") return !ReadOnly(w, req) || History(w, req, user, first);
  if (segments.size() == 2 && what == "restore") {
    if (req.method == "POST") return OtherEncoding(w, req) || Restore(w, req, user, first);
    MethodNotAllowed(w, "POST");
    return true;
  }
  if (segments.size() == 3 && what == "revisions") {
    const auto number = Number(segments[2]);
    if (!number) return false;
    return !ReadOnly(w, req) || ShowRevision(w, req, user, first, *number);
  }
  return false;
}

bool UserRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, User* user) {
  const std::string_view name = std::string_view(req.path).substr(kUsersPrefix.size());
  if (name.empty()) return false;
  return !ReadOnly(w, req) || UserPages(w, req, user, name);
}

}  // namespace

void InitPagesController() {
  for (auto& page : page_templates) page.failure = view::TryRegister(page.name, "base/default");
  const std::int64_t per_minute = server::Main.Config.Pages.SavesPerMinute;
  if (per_minute >= 0) {
    save_limiter = std::make_unique<util::FailureLimiter>(util::FailureLimiter::Limits{
        .max_failures = static_cast<std::size_t>(per_minute > 0 ? per_minute : kDefaultSavesPerMinute),
        .window = std::chrono::minutes(1)});
  }
  PagesController.LimitBody(std::string(kPagesPrefix), kFormBodyBytes);
  PagesController.Function(std::string(kPagesPrefix), PageRoutes);
  PagesController.Function(std::string(kUsersPrefix), UserRoutes);
}

}  // namespace controllers
