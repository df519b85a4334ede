#pragma once
// The view models of the pages area: a page, one of its revisions, its history, the
// form that writes one, and one author's list (a PageList with its Author set).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/page_store.hpp"
#include "model/revision.hpp"
#include "model/tag.hpp"
#include "viewmodel/base.hpp"
#include "viewmodel/page_cache.hpp"

namespace viewmodel {

// page.tmpl: "Page" is the header's record with "Current" and "Body" (trusted HTML).
struct PageView : Base {
  std::shared_ptr<const ShownPage> Page;
  bool CanEdit = false;  // the user may save a new revision

  // Base for `user` with the page's name as the view title.
  void Setup(const router::auth::User* user, std::shared_ptr<const ShownPage> page);
  tmpl::Value ToValue() const;
};

// revision.tmpl: one revision with its text rendered.
struct RevisionView : Base {
  model::Revision Revision;
  std::int64_t CurrentRevision = 0;  // the page's current revision
  bool CanRestore = false;           // the user may make this revision's text current again
  std::string Error;                 // why a restore was refused; empty for none

  void Setup(const router::auth::User* user, model::Revision revision, const ShownPage& page);
  tmpl::Value ToValue() const;
};

// history.tmpl: the page's revisions, newest first.
struct HistoryView : Base {
  std::shared_ptr<const ShownPage> Page;
  std::vector<model::Revision> Revisions;
  bool CanRestore = false;

  void Setup(const router::auth::User* user, std::shared_ptr<const ShownPage> page,
             std::vector<model::Revision> revisions);
  tmpl::Value ToValue() const;
};

// edit.tmpl: the form for a new page or a new revision, with what the writer typed.
struct PageForm : Base {
  std::string PageID;             // empty for a new page
  std::string Action;             // where the form posts
  std::int64_t BaseRevision = 0;  // the revision the edit started from; 0 for a new page
  // A new page's one-time key, which becomes its ID, so that the form sent twice (after
  // an answer that went missing) makes one page; empty for an edit.
  std::string Key;
  model::PageDraft Draft;
  std::vector<model::Tag> Tags;       // the choices for the primary tag and the further tags
  std::vector<model::Tag> KnownTags;  // the page's tags as stored (for choices the list lacks)
  std::string Error;             // why the last attempt was refused; empty for none
  bool SignInNeeded = false;     // the visitor is not signed in (any more)
  std::string SignInURL;         // the sign-in page, coming back here
  // On a conflict: the page as it now stands, to merge with.
  std::optional<model::Page> Theirs;

  // Base for `user`, titled "Write a page" or "Edit <name>" by whether PageID is set.
  void Setup(const router::auth::User* user, std::string_view name);
  tmpl::Value ToValue() const;
};

}  // namespace viewmodel
