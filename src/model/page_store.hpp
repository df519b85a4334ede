#pragma once
// The archive's pages in the database: a page (its header and the current revision's
// body, in Markdown), every revision ever saved, and the lists of pages, newest
// published first. Every save is one transaction that adds a revision and moves the
// page to it only when the revision the writer started from is still the current one,
// so that two writers never silently replace each other's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/header.hpp"
#include "model/revision.hpp"
#include "model/tag_table.hpp"
#include "util/error.hpp"

namespace model {

inline constexpr std::size_t kPageNameCharacters = 200;
inline constexpr std::size_t kPageCategoryCharacters = 100;
inline constexpr std::size_t kPageSummaryCharacters = 200;
inline constexpr std::size_t kPageBodyBytes = 1 << 20;
inline constexpr std::size_t kPagesPerList = 20;
inline constexpr std::size_t kFurtherTagsPerPage = 20;

// A page as it stands: the header, the current revision's number and the body.
struct Page {
  Header header;
  std::int64_t Current = 0;
  std::string Body;
  // Its tags beside the primary one, by type and name; disabled ones too (marked), so
  // that an edit can keep them.
  std::vector<StoredTag> Tags;
};

// What a writer sends for a new revision: the page's fields and a summary of the change.
struct PageDraft {
  std::string Name;
  std::string Category;
  std::string FictionalDate;  // RFC 3339 text, or empty for an undated page
  std::string PrimaryTagID;   // a tag's ID, or empty for none
  std::vector<std::string> TagIDs;  // further tags' IDs (the primary one is left out)
  std::string Body;
  std::string Summary;

  // Trims the one-line fields, drops empty and repeated tag IDs and the primary one
  // from TagIDs, and turns the body's CR LF line breaks (as forms send them) into LF,
  // before validation.
  void Normalize();
  // Why the draft cannot be saved, as a sentence for the writer; none when it can. The
  // tags' existence is checked when saving.
  util::Status Validate() const;
};

// The draft's fields of a stored revision, for an edit form that starts from it.
PageDraft DraftOf(const Revision& revision);
PageDraft DraftOf(const Page& page);

// How a save ended; a failure of the database is the error of the call instead.
struct SaveOutcome {
  enum class Kind {
    kSaved,     // `page` is the page as the save left it, with the new revision
    kConflict,  // the base is no longer current: `page` is the current page, unchanged
    kNotFound,  // no such page (or revision, for a restore)
    kInvalid,   // `problem` says why (the draft, or a primary tag that does not exist or is disabled)
  };
  Kind kind = Kind::kSaved;
  Page page;
  std::string problem;
};

// A new page by `author` (a `user` id) with revision 1. The draft must have been
// validated. Its ID is `key` when that has the form of a page ID (the one-time key of a
// form for a new page: sent again, the form makes no second page), else a new one from
// the identifier generator. When a page with ID `key` exists already, nothing is
// written: the outcome is kSaved with that page when it is this author's with this
// draft's text (the form's first sending committed), else kConflict with that page.
util::Result<SaveOutcome> CreatePage(const PageDraft& draft, std::string_view author,
                                     std::string_view key = {});

// A new revision of page `id` with the draft's fields, when `base` is still its current
// revision. The draft must have been validated. When revision `base` + 1 is this
// author's with this draft's text (the same save, sent again after its first sending
// committed unbeknown to the writer), nothing is written and the outcome is kSaved.
util::Result<SaveOutcome> SavePage(std::string_view id, std::int64_t base, const PageDraft& draft,
                                   std::string_view author);

// A new revision of page `id` with the fields of its revision `number`, when `base` is
// still its current revision.
util::Result<SaveOutcome> RestoreRevision(std::string_view id, std::int64_t number, std::int64_t base,
                                          std::string_view author);

// The page with this ID, none when there is none (any malformed ID included).
util::Result<std::optional<Page>> FindPage(std::string_view id);

// One revision of a page with its text, none when there is none.
util::Result<std::optional<Revision>> FindRevision(std::string_view id, std::int64_t number);

// The page's revisions, newest first, without their bodies.
util::Result<std::vector<Revision>> Revisions(std::string_view id);

// Which pages a list shows: all, one category's, one author's, one tag's, or those that
// carry any of a set of tags; its page number.
struct PageQuery {
  std::string Category;  // empty for every category
  std::string Author;    // empty for every author
  std::string Tag;       // a tag's ID, empty for every tag
  std::vector<std::string> AnyTags;  // tags' IDs, sorted; empty for no such filter
  std::int64_t Number = 1;

  friend bool operator==(const PageQuery&, const PageQuery&) = default;
};

struct PageSlice {
  std::vector<Header> Headers;  // at most kPagesPerList, newest published first
  bool Older = false;           // more pages follow on the next page number
  bool Beyond = false;          // empty because the number is past the list's last page
};

// The page `query.Number` (from 1) of the list. Without a category or author it is a
// range of the publication order, so that every page number costs the same.
util::Result<PageSlice> ListPages(const PageQuery& query);

// The page `number` (from 1) of the pages that match a full-text `expression` (of
// ParseSearch), best first; among equally good ones the newest first.
util::Result<PageSlice> SearchPages(std::string_view expression, std::int64_t number);

// True when `id` has the form of a page's ID: 24 lower-case hexadecimal digits.
bool IsPageID(std::string_view id);

// Whether a signed-in user with `role` may write pages: one of pages.writerRoles
// ("member admin" unless set).
bool MayWrite(std::string_view role);
// Whether the user `user_id` with `role` may save a new revision of a page by `author`:
// a writer who is its author, or an admin.
bool MayEdit(std::string_view user_id, std::string_view role, std::string_view author);

}  // namespace model
