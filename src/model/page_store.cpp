#include "model/page_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "db/db.hpp"
#include "model/clock.hpp"
#include "model/page.hpp"
#include "model/page_generation.hpp"
#include "router/generate/id.hpp"
#include "server/server.hpp"
#include "util/unicode.hpp"

namespace model {
namespace {

using namespace std::chrono;

// The columns of a page that lists and views read, in the order ScanHeader takes them.
constexpr std::string_view kHeaderColumns =
    "p.id,p.name,p.author,p.category,p.fictional_time,p.fictional_offset,p.published,p.edited,"
    "p.primary_tag,t.type,t.name";
// A disabled tag stays stored but is hidden from readers: the page then shows none.
constexpr std::string_view kTagJoin =
    " FROM `page` p LEFT JOIN `tag` t ON t.id=p.primary_tag AND NOT t.disabled";

std::string Select(std::string_view more_columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kHeaderColumns;
  sql += more_columns;
  sql += kTagJoin;
  sql += rest;
  return sql;
}

// A transaction on the server's database handle.
util::Result<db::Transaction> Begin() {
  if (!server::Main.DB) return util::MakeError("pages: no database");
  return server::Main.DB->Begin();
}

ZonedTime FromMicroseconds(std::int64_t us, std::int64_t offset_minutes = 0) {
  return ZonedTime{sys_time<nanoseconds>(microseconds(us)), minutes(offset_minutes)};
}

std::int64_t ToMicroseconds(const ZonedTime& t) {
  return floor<microseconds>(t.instant.time_since_epoch()).count();
}

std::int64_t Integer(const std::optional<std::string>& text) {
  if (!text) return 0;
  try {
    return std::stoll(*text);
  } catch (...) {
    return 0;
  }
}

// The tag that a page's columns name, or null.
std::shared_ptr<Tag> TagOf(const std::optional<std::string>& id, const std::optional<std::string>& type,
                           const std::optional<std::string>& name) {
  if (!id || id->empty() || !type) return nullptr;
  return std::make_shared<Tag>(Tag{*id, *type, name.value_or("")});
}

// Reads the columns of kHeaderColumns into `header`, then `more` further columns.
template <class... More>
util::Status ScanHeader(const db::Rows& rows, Header& header, More&... more) {
  std::optional<std::string> fictional, offset, published, edited, tag_id, tag_type, tag_name;
  if (auto error = rows.Scan(header.ID, header.Name, header.Author, header.Category, fictional, offset,
                             published, edited, tag_id, tag_type, tag_name, more...)) {
    return error;
  }
  header.Dated = fictional.has_value();
  header.FictionalDate = header.Dated ? FromMicroseconds(Integer(fictional), Integer(offset)) : ZonedTime{};
  header.PublishDate = FromMicroseconds(Integer(published));
  header.EditDate = FromMicroseconds(Integer(edited));
  header.PrimaryTag = TagOf(tag_id, tag_type, tag_name);
  return std::nullopt;
}

// The page's tags but its primary one, as the tags' table has them now.
util::Result<std::vector<StoredTag>> ReadFurtherTags(db::Transaction& tx, std::string_view id) {
  auto rows = tx.Query(
      "SELECT t.id,t.type,t.name,t.disabled FROM `page_tag` pt JOIN `tag` t ON t.id=pt.tag "
      "WHERE pt.page=? AND t.id<>COALESCE((SELECT primary_tag FROM `page` WHERE id=?),'') "
      "ORDER BY t.type,t.name,t.id",
      {id, id});
  if (!rows) return rows.error();
  std::vector<StoredTag> tags;
  while (rows->Next()) {
    StoredTag stored;
    std::int64_t disabled = 0;
    if (auto error = rows->Scan(stored.tag.ID, stored.tag.Type, stored.tag.Name, disabled)) return *error;
    stored.Disabled = disabled != 0;
    tags.push_back(std::move(stored));
  }
  if (rows->Err()) return *rows->Err();
  return tags;
}

util::Result<std::optional<Page>> ReadPage(db::Transaction& tx, std::string_view id) {
  auto rows = tx.Query(Select(",p.current,p.body", " WHERE p.id=?"), {id});
  if (!rows) return rows.error();
  if (!rows->Next()) {
    if (rows->Err()) return *rows->Err();
    return std::optional<Page>();
  }
  Page page;
  std::int64_t current = 0;
  if (auto error = ScanHeader(*rows, page.header, current, page.Body)) return *error;
  page.Current = current;
  rows->Close();
  auto tags = ReadFurtherTags(tx, id);
  if (!tags) return tags.error();
  page.Tags = std::move(tags).value();
  return std::optional<Page>(std::move(page));
}

// The headers of page `number` of a list from `rows`, which hold one more than fit when
// an older page follows.
util::Status ReadSlice(db::Rows& rows, std::int64_t number, PageSlice& slice) {
  while (rows.Next()) {
    if (slice.Headers.size() == kPagesPerList) {
      slice.Older = true;
      break;
    }
    Header header;
    if (auto error = ScanHeader(rows, header)) return error;
    slice.Headers.push_back(std::move(header));
  }
  if (rows.Err()) return rows.Err();
  slice.Beyond = slice.Headers.empty() && number > 1;
  return std::nullopt;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool HasControl(std::string_view text, bool line_breaks_allowed) {
  return std::any_of(text.begin(), text.end(), [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (line_breaks_allowed && (c == '\n' || c == '\t')) return false;
    return byte < 0x20 || byte == 0x7f;
  });
}

// Why a one-line field cannot be stored; none when it can.
util::Status CheckLine(std::string_view what, std::string_view text, std::size_t min, std::size_t max) {
  const auto count = util::unicode::CountCharacters(text);
  if (!count) return util::MakeError("The " + std::string(what) + " is not valid UTF-8 text.");
  if (HasControl(text, false))
    return util::MakeError("The " + std::string(what) + " must be one line of text.");
  if (*count < min || *count > max) {
    return util::MakeError("The " + std::string(what) + " must be " +
                           (min > 0 ? std::to_string(min) + " to " : "at most ") + std::to_string(max) +
                           " characters long.");
  }
  return std::nullopt;
}

// The fields of a new revision, ready to bind.
struct Fields {
  std::optional<std::int64_t> fictional_time;
  std::int64_t fictional_offset = 0;
};

Fields FieldsOf(const PageDraft& draft) {
  Fields fields;
  if (auto date = ParseRFC3339(draft.FictionalDate)) {
    fields.fictional_time = ToMicroseconds(*date);
    fields.fictional_offset = date->offset.count();
  }
  return fields;
}

db::Arg Nullable(const std::optional<std::int64_t>& value) {
  return value ? db::Arg(*value) : db::Arg(nullptr);
}
db::Arg Nullable(const std::string& text) { return text.empty() ? db::Arg(nullptr) : db::Arg(text); }

// Disabled tags are hidden from readers, so no page may take one.
util::Result<bool> TagExists(db::Transaction& tx, std::string_view id) {
  auto rows = tx.Query("SELECT id FROM `tag` WHERE id=? AND NOT disabled", {id});
  if (!rows) return rows.error();
  const bool found = rows->Next();
  if (rows->Err()) return *rows->Err();
  return found;
}

// Why the draft's tags cannot be saved: a sentence when one of them does not exist.
util::Result<std::optional<std::string>> MissingTag(db::Transaction& tx, const PageDraft& draft) {
  if (!draft.PrimaryTagID.empty()) {
    auto found = TagExists(tx, draft.PrimaryTagID);
    if (!found) return found.error();
    if (!*found) return std::optional<std::string>("The primary tag does not exist (any more).");
  }
  for (const auto& id : draft.TagIDs) {
    auto found = TagExists(tx, id);
    if (!found) return found.error();
    if (!*found) return std::optional<std::string>("A tag you chose does not exist (any more).");
  }
  return std::optional<std::string>();
}

// The page's rows in `page_tag` become the draft's tags, its primary one included; the
// page's row must hold its publication number and time.
util::Status StoreTags(db::Transaction& tx, std::string_view id, const PageDraft& draft) {
  auto cleared = tx.Exec("DELETE FROM `page_tag` WHERE page=?", {id});
  if (!cleared) return cleared.error();
  auto add = [&](const std::string& tag) -> util::Status {
    // IGNORE: two spellings of one ID (IDs compare without case) make one row.
    auto added = tx.Exec(
        "INSERT IGNORE INTO `page_tag` (tag,seq,page,published) SELECT ?,seq,id,published FROM `page` WHERE "
        "id=?",
        {tag, id});
    if (!added) return added.error();
    return std::nullopt;
  };
  if (!draft.PrimaryTagID.empty()) {
    if (auto error = add(draft.PrimaryTagID)) return error;
  }
  for (const auto& tag : draft.TagIDs) {
    if (auto error = add(tag)) return error;
  }
  return std::nullopt;
}

SaveOutcome Invalid(std::string problem) {
  SaveOutcome outcome;
  outcome.kind = SaveOutcome::Kind::kInvalid;
  outcome.problem = std::move(problem);
  return outcome;
}

SaveOutcome Outcome(SaveOutcome::Kind kind, Page page = {}) {
  SaveOutcome outcome;
  outcome.kind = kind;
  outcome.page = std::move(page);
  return outcome;
}

util::Status AddRevision(db::Transaction& tx, std::string_view id, std::int64_t number,
                         std::string_view author, std::int64_t saved, const PageDraft& draft,
                         const Fields& fields, std::optional<std::int64_t> restored_from) {
  auto added = tx.Exec(
      "INSERT INTO `page_revision` (page,number,author,saved,summary,restored_from,name,category,"
      "fictional_time,fictional_offset,primary_tag,body) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      {id, number, author, saved, draft.Summary, Nullable(restored_from), draft.Name, draft.Category,
       Nullable(fields.fictional_time), fields.fictional_offset, Nullable(draft.PrimaryTagID), draft.Body});
  if (!added) return added.error();
  return std::nullopt;
}

// Reads the page as this save leaves it, then commits. The read comes first, within the
// transaction: once committed the save has succeeded, and a read after the COMMIT could
// fail (and report a success as a failure) or see a later save.
util::Result<SaveOutcome> CommitSave(db::Transaction& tx, std::string_view id) {
  auto page = ReadPage(tx, id);
  if (!page) return page.error();
  if (!*page) return util::MakeError("pages: the saved page cannot be read back");
  if (auto error = tx.Commit()) return *error;
  NotePagesChanged();
  return Outcome(SaveOutcome::Kind::kSaved, std::move(**page));
}

// Whether revision `number` of page `id` is what `author` would save with `draft`: a
// save sent again after its first sending committed without the writer learning it.
bool SavedBefore(std::string_view id, std::int64_t number, const PageDraft& draft, std::string_view author) {
  auto revision = FindRevision(id, number);
  if (!revision || !*revision) return false;
  const Revision& r = **revision;
  return r.Author == author && r.Name == draft.Name && r.Category == draft.Category && r.Body == draft.Body &&
         r.Summary == draft.Summary;
}

// A new revision `base` + 1 of page `id`, when `base` is current.
util::Result<SaveOutcome> SaveRevision(std::string_view id, std::int64_t base, const PageDraft& draft,
                                       std::string_view author, std::optional<std::int64_t> restored_from) {
  if (!IsPageID(id)) return Outcome(SaveOutcome::Kind::kNotFound);
  auto tx = Begin();
  if (!tx) return tx.error();
  auto missing = MissingTag(*tx, draft);
  if (!missing) return missing.error();
  if (*missing) return Invalid(std::move(**missing));

  const Fields fields = FieldsOf(draft);
  const std::int64_t now = NowMicroseconds();
  // The row lock makes concurrent saves of one page wait for each other; each then reads
  // the current revision as the one before it left it.
  auto moved = tx->Exec(
      "UPDATE `page` SET current=current+1,name=?,category=?,fictional_time=?,fictional_offset=?,"
      "primary_tag=?,edited=?,body=? WHERE id=? AND current=?",
      {draft.Name, draft.Category, Nullable(fields.fictional_time), fields.fictional_offset,
       Nullable(draft.PrimaryTagID), now, draft.Body, id, base});
  if (!moved) return moved.error();
  if (*moved == 0) {
    tx->Rollback();
    // Read afresh: the transaction's view may predate the save that won.
    auto current = FindPage(id);
    if (!current) return current.error();
    if (!*current) return Outcome(SaveOutcome::Kind::kNotFound);
    // The writer's own save, sent again: it is there already, once.
    if ((*current)->Current == base + 1 && SavedBefore(id, base + 1, draft, author)) {
      return Outcome(SaveOutcome::Kind::kSaved, std::move(**current));
    }
    return Outcome(SaveOutcome::Kind::kConflict, std::move(**current));
  }
  if (auto error = AddRevision(*tx, id, base + 1, author, now, draft, fields, restored_from)) return *error;
  if (auto error = StoreTags(*tx, id, draft)) return *error;
  auto marked = tx->Exec("UPDATE `page_state` SET version=version+1 WHERE id=1");
  if (!marked) return marked.error();
  return CommitSave(*tx, id);
}

}  // namespace

bool IsPageID(std::string_view id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool MayWrite(std::string_view role) {
  if (role.empty()) return false;
  const std::string& setting = server::Main.Config.Pages.WriterRoles;
  std::string_view roles = setting.empty() ? std::string_view("member admin") : std::string_view(setting);
  while (!roles.empty()) {
    const auto start = roles.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    roles.remove_prefix(start);
    const auto end = std::min(roles.find_first_of(", \t"), roles.size());
    if (roles.substr(0, end) == role) return true;
    roles.remove_prefix(end);
  }
  return false;
}

bool MayEdit(std::string_view user_id, std::string_view role, std::string_view author) {
  return MayWrite(role) && (user_id == author || role == "admin");
}

void PageDraft::Normalize() {
  Name = Trimmed(Name);
  Category = Trimmed(Category);
  FictionalDate = Trimmed(FictionalDate);
  PrimaryTagID = Trimmed(PrimaryTagID);
  std::vector<std::string> tags;
  for (const auto& id : TagIDs) {
    std::string tag = Trimmed(id);
    if (tag.empty() || tag == PrimaryTagID || std::find(tags.begin(), tags.end(), tag) != tags.end())
      continue;
    tags.push_back(std::move(tag));
  }
  TagIDs = std::move(tags);
  Summary = Trimmed(Summary);
  std::string body;
  body.reserve(Body.size());
  for (std::size_t i = 0; i < Body.size(); ++i) {
    if (Body[i] == '\r' && i + 1 < Body.size() && Body[i + 1] == '\n') continue;
    body.push_back(Body[i]);
  }
  Body = std::move(body);
}

util::Status PageDraft::Validate() const {
  if (auto problem = CheckLine("name", Name, 1, kPageNameCharacters)) return problem;
  if (auto problem = CheckLine("category", Category, 0, kPageCategoryCharacters)) return problem;
  if (auto problem = CheckLine("summary", Summary, 0, kPageSummaryCharacters)) return problem;
  if (Body.size() > kPageBodyBytes) {
    return util::MakeError("The text is longer than 1 MiB (" + std::to_string(Body.size()) + " bytes).");
  }
  if (!util::unicode::CountCharacters(Body)) return util::MakeError("The text is not valid UTF-8.");
  if (Body.find('\0') != std::string::npos) return util::MakeError("The text holds a NUL character.");
  if (!FictionalDate.empty()) {
    auto date = ParseRFC3339(FictionalDate);
    // A year that the clock cannot count (before 1677, after 2262) does not parse.
    const std::string_view year = std::string_view(FictionalDate).substr(0, 4);
    const bool four_digits =
        year.size() == 4 && year.find_first_not_of("0123456789") == std::string_view::npos;
    if (!date && four_digits && year < "1753")
      return util::MakeError("The fictional date must not be before 1753.");
    if (!date && four_digits && year > "2261")
      return util::MakeError("The fictional date must be before 2262.");
    if (!date) {
      return util::MakeError(
          "The fictional date must read like 1887-03-14T09:30:00+01:00 (RFC 3339), or be empty.");
    }
    if (date->instant < PageMinDate.instant)
      return util::MakeError("The fictional date must not be before 1753.");
  }
  // A tag's ID is ASCII (24 hexadecimal digits): anything else names no tag, and must not
  // reach the tag table, whose utf8 column cannot be compared with other characters.
  if (PrimaryTagID.size() > 24 || HasControl(PrimaryTagID, false) ||
      std::any_of(PrimaryTagID.begin(), PrimaryTagID.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7e; })) {
    return util::MakeError("The primary tag does not exist.");
  }
  if (TagIDs.size() > kFurtherTagsPerPage) {
    return util::MakeError("A page takes at most " + std::to_string(kFurtherTagsPerPage) +
                           " tags beside its primary one.");
  }
  for (const auto& id : TagIDs) {
    if (id.size() > 24 || HasControl(id, false)) return util::MakeError("A tag you chose does not exist.");
  }
  return std::nullopt;
}

PageDraft DraftOf(const Revision& revision) {
  PageDraft draft;
  draft.Name = revision.Name;
  draft.Category = revision.Category;
  if (revision.Dated) draft.FictionalDate = FormatRFC3339(revision.FictionalDate);
  if (revision.PrimaryTag) draft.PrimaryTagID = revision.PrimaryTag->ID;
  draft.Body = revision.Body;
  return draft;
}

PageDraft DraftOf(const Page& page) {
  PageDraft draft;
  draft.Name = page.header.Name;
  draft.Category = page.header.Category;
  if (page.header.Dated) draft.FictionalDate = FormatRFC3339(page.header.FictionalDate);
  if (page.header.PrimaryTag) draft.PrimaryTagID = page.header.PrimaryTag->ID;
  // A disabled tag is no choice any more: an edit drops it, as it drops such a primary tag.
  for (const auto& stored : page.Tags) {
    if (!stored.Disabled) draft.TagIDs.push_back(stored.tag.ID);
  }
  draft.Body = page.Body;
  return draft;
}

util::Result<SaveOutcome> CreatePage(const PageDraft& draft, std::string_view author, std::string_view key) {
  auto tx = Begin();
  if (!tx) return tx.error();
  auto missing = MissingTag(*tx, draft);
  if (!missing) return missing.error();
  if (*missing) return Invalid(std::move(**missing));

  // The state row's lock orders new pages: each takes the next number and a publish
  // time after the last one handed out, whatever the clocks of the instances say.
  auto counted = tx->Exec(
      "INSERT INTO `page_state` (id,pages,version,published) VALUES (1,1,1,?) ON DUPLICATE KEY UPDATE "
      "pages=pages+1,version=version+1,published=GREATEST(published+1,VALUES(published))",
      {NowMicroseconds()});
  if (!counted) return counted.error();
  std::int64_t seq = 0, published = 0;
  {
    auto rows = tx->Query("SELECT pages,published FROM `page_state` WHERE id=1");
    if (!rows) return rows.error();
    if (!rows->Next()) return rows->Err() ? *rows->Err() : util::MakeError("pages: the state row is missing");
    if (auto error = rows->Scan(seq, published)) return *error;
  }
  const std::string id = IsPageID(key) ? std::string(key) : router::generate::ID();
  if (IsPageID(key)) {
    // Creations wait for each other at the state row, so this locking read sees every
    // page made before, also one committed after this transaction began.
    auto taken = tx->Query("SELECT id FROM `page` WHERE id=? FOR UPDATE", {id});
    if (!taken) return taken.error();
    const bool exists = taken->Next();
    if (taken->Err()) return *taken->Err();
    taken->Close();
    if (exists) {
      tx->Rollback();
      auto page = FindPage(id);
      if (!page) return page.error();
      if (!*page) return util::MakeError("pages: page " + id + " vanished");
      const auto kind =
          SavedBefore(id, 1, draft, author) ? SaveOutcome::Kind::kSaved : SaveOutcome::Kind::kConflict;
      return Outcome(kind, std::move(**page));
    }
  }
  const Fields fields = FieldsOf(draft);
  auto inserted = tx->Exec(
      "INSERT INTO `page` (id,seq,name,author,category,fictional_time,fictional_offset,published,edited,"
      "primary_tag,current,body) VALUES (?,?,?,?,?,?,?,?,?,?,1,?)",
      {id, seq, draft.Name, author, draft.Category, Nullable(fields.fictional_time), fields.fictional_offset,
       published, published, Nullable(draft.PrimaryTagID), draft.Body});
  if (!inserted) return inserted.error();
  if (auto error = AddRevision(*tx, id, 1, author, published, draft, fields, std::nullopt)) return *error;
  if (auto error = StoreTags(*tx, id, draft)) return *error;
  return CommitSave(*tx, id);
}

util::Result<SaveOutcome> SavePage(std::string_view id, std::int64_t base, const PageDraft& draft,
                                   std::string_view author) {
  return SaveRevision(id, base, draft, author, std::nullopt);
}

util::Result<SaveOutcome> RestoreRevision(std::string_view id, std::int64_t number, std::int64_t base,
                                          std::string_view author) {
  auto old = FindRevision(id, number);
  if (!old) return old.error();
  if (!*old) return Outcome(SaveOutcome::Kind::kNotFound);
  PageDraft draft = DraftOf(**old);
  draft.Summary = "Restored revision " + std::to_string(number);
  // Revisions keep their primary tag only: the further tags stay as they are now. (A
  // save in between fails the base check, so reading them apart is safe.)
  auto current = FindPage(id);
  if (!current) return current.error();
  if (*current) {
    for (const auto& stored : (*current)->Tags) {
      if (!stored.Disabled && stored.tag.ID != draft.PrimaryTagID) draft.TagIDs.push_back(stored.tag.ID);
    }
  }
  return SaveRevision(id, base, draft, author, number);
}

util::Result<std::optional<Page>> FindPage(std::string_view id) {
  if (!IsPageID(id)) return std::optional<Page>();
  auto tx = Begin();
  if (!tx) return tx.error();
  return ReadPage(*tx, id);
}

util::Result<std::optional<Revision>> FindRevision(std::string_view id, std::int64_t number) {
  if (!IsPageID(id)) return std::optional<Revision>();
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query(
      "SELECT r.author,r.saved,r.summary,r.restored_from,r.name,r.category,r.fictional_time,"
      "r.fictional_offset,r.primary_tag,t.type,t.name,r.body FROM `page_revision` r "
      "LEFT JOIN `tag` t ON t.id=r.primary_tag AND NOT t.disabled WHERE r.page=? AND r.number=?",
      {id, number});
  if (!rows) return rows.error();
  if (!rows->Next()) {
    if (rows->Err()) return *rows->Err();
    return std::optional<Revision>();
  }
  Revision revision;
  revision.PageID = std::string(id);
  revision.Number = number;
  std::optional<std::string> saved, restored, fictional, offset, tag_id, tag_type, tag_name;
  if (auto error =
          rows->Scan(revision.Author, saved, revision.Summary, restored, revision.Name, revision.Category,
                     fictional, offset, tag_id, tag_type, tag_name, revision.Body)) {
    return *error;
  }
  revision.Saved = FromMicroseconds(Integer(saved));
  if (restored) revision.RestoredFrom = Integer(restored);
  revision.Dated = fictional.has_value();
  if (revision.Dated) revision.FictionalDate = FromMicroseconds(Integer(fictional), Integer(offset));
  revision.PrimaryTag = TagOf(tag_id, tag_type, tag_name);
  return std::optional<Revision>(std::move(revision));
}

util::Result<std::vector<Revision>> Revisions(std::string_view id) {
  std::vector<Revision> revisions;
  if (!IsPageID(id)) return revisions;
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query(
      "SELECT number,author,saved,summary,restored_from,name FROM `page_revision` WHERE page=? "
      "ORDER BY number DESC",
      {id});
  if (!rows) return rows.error();
  while (rows->Next()) {
    Revision revision;
    revision.PageID = std::string(id);
    std::optional<std::string> saved, restored;
    if (auto error =
            rows->Scan(revision.Number, revision.Author, saved, revision.Summary, restored, revision.Name)) {
      return *error;
    }
    revision.Saved = FromMicroseconds(Integer(saved));
    if (restored) revision.RestoredFrom = Integer(restored);
    revisions.push_back(std::move(revision));
  }
  if (rows->Err()) return *rows->Err();
  return revisions;
}

util::Result<PageSlice> SearchPages(std::string_view expression, std::int64_t number) {
  constexpr auto per_page = static_cast<std::int64_t>(kPagesPerList);
  constexpr std::int64_t kLastNumber = 10'000;  // deeper pages of matches are empty
  PageSlice slice;
  number = std::max<std::int64_t>(number, 1);
  if (expression.empty() || number > kLastNumber) {
    slice.Beyond = number > 1;
    return slice;
  }
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query(Select("",
                               " WHERE MATCH(p.name,p.body) AGAINST(? IN BOOLEAN MODE) "
                               "ORDER BY MATCH(p.name,p.body) AGAINST(? IN BOOLEAN MODE) DESC,p.seq DESC "
                               "LIMIT ? OFFSET ?"),
                        {expression, expression, per_page + 1, (number - 1) * per_page});
  if (!rows) return rows.error();
  if (auto error = ReadSlice(*rows, number, slice)) return *error;
  return slice;
}

util::Result<PageSlice> ListPages(const PageQuery& query) {
  constexpr auto per_page = static_cast<std::int64_t>(kPagesPerList);
  // Beyond this, page numbers would overflow the row counts; such pages are empty.
  constexpr std::int64_t kLastNumber = std::numeric_limits<std::int64_t>::max() / per_page / 2;
  PageSlice slice;
  const std::int64_t number = std::max<std::int64_t>(query.Number, 1);
  if (number > kLastNumber) {
    slice.Beyond = true;
    return slice;
  }
  const std::int64_t skipped = (number - 1) * per_page;
  auto tx = Begin();
  if (!tx) return tx.error();

  util::Result<db::Rows> rows = util::MakeError("");
  if (!query.Tag.empty()) {
    // A tag's rows are in publication order: a range of its key.
    std::string sql = "SELECT ";
    sql += kHeaderColumns;
    sql +=
        " FROM `page_tag` pt JOIN `page` p ON p.id=pt.page LEFT JOIN `tag` t ON t.id=p.primary_tag AND NOT "
        "t.disabled";
    sql += " WHERE pt.tag=?";
    if (!query.Category.empty()) {
      rows = tx->Query(sql + " AND p.category=? ORDER BY pt.seq DESC LIMIT ? OFFSET ?",
                       {query.Tag, query.Category, per_page + 1, skipped});
    } else {
      rows = tx->Query(sql + " ORDER BY pt.seq DESC LIMIT ? OFFSET ?", {query.Tag, per_page + 1, skipped});
    }
  } else if (!query.AnyTags.empty()) {
    std::string sql = Select("", " WHERE p.id IN (SELECT page FROM `page_tag` WHERE tag IN (");
    std::vector<db::Arg> args;
    for (const auto& tag : query.AnyTags) {
      sql += args.empty() ? "?" : ",?";
      args.emplace_back(tag);
    }
    sql += ")) ORDER BY p.seq DESC LIMIT ? OFFSET ?";
    args.emplace_back(per_page + 1);
    args.emplace_back(skipped);
    rows = tx->Query(sql, std::span<const db::Arg>(args));
  } else if (!query.Category.empty() || !query.Author.empty()) {
    // One more than fits, to learn whether an older page follows.
    const std::string order = " ORDER BY p.seq DESC LIMIT ? OFFSET ?";
    if (!query.Author.empty()) {
      rows = tx->Query(Select("", " WHERE p.author=?" + order), {query.Author, per_page + 1, skipped});
    } else {
      rows = tx->Query(Select("", " WHERE p.category=?" + order), {query.Category, per_page + 1, skipped});
    }
  } else {
    // Pages are numbered in publication order without gaps: page N of the newest first
    // ends at the number that many pages below the newest. Both reads see one snapshot.
    std::int64_t newest = 0;
    {
      auto top = tx->Query("SELECT COALESCE(MAX(seq),0) FROM `page`");
      if (!top) return top.error();
      if (!top->Next()) return top->Err() ? *top->Err() : util::MakeError("pages: no count");
      if (auto error = top->Scan(newest)) return *error;
    }
    if (newest - skipped <= 0) {
      slice.Beyond = newest > 0;
      return slice;
    }
    rows = tx->Query(Select("", " WHERE p.seq<=? ORDER BY p.seq DESC LIMIT ?"),
                     {newest - skipped, per_page + 1});
  }
  if (!rows) return rows.error();
  if (auto error = ReadSlice(*rows, number, slice)) return *error;
  return slice;
}

}  // namespace model
