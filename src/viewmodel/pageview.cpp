/*
 * Turns pages, revisions and form drafts into the records that templates read. Each view is used
 * in two steps: Setup fills the Base part and takes over the data, then ToValue builds a new
 * record from Base's fields and the view's own. The edit and restore flags are worked out in
 * Setup, so ToValue only copies them. PageForm's Setup sets just the Base part; its other fields
 * are filled in directly.
 */
#include "viewmodel/pageview.hpp"

#include <algorithm>
#include <utility>

#include "template/markdown.hpp"

namespace viewmodel {
namespace {

// `more` makes room for the fields that the caller sets after Base's.
tmpl::Value RecordWithBase(const Base& base, std::size_t more) {
  tmpl::Value record = tmpl::Value::Record(Base::kFieldCount + more);
  base.AddFields(record);
  return record;
}

// Absent values differ by field: RestoredFrom and PrimaryTag become null, while the fictional
// date's two texts become "" when the revision is undated. A body that is not empty is rendered
// from Markdown again on each call.
tmpl::Value RevisionValue(const model::Revision& r, std::int64_t current) {
  return tmpl::Value::Record(14)
      .Set("Number", r.Number)
      .Set("Author", r.Author)
      .Set("SavedDate", model::FormatRFC3339(r.Saved))
      .Set("SavedText", DisplayTime(r.Saved))
      .Set("Summary", r.Summary)
      .Set("RestoredFrom", r.RestoredFrom ? tmpl::Value(*r.RestoredFrom) : tmpl::Value())
      .Set("Name", r.Name)
      .Set("Category", r.Category)
      .Set("Dated", r.Dated)
      .Set("FictionalDate", r.Dated ? tmpl::Value(model::FormatRFC3339(r.FictionalDate)) : tmpl::Value(""))
      .Set("FictionalText", r.Dated ? tmpl::Value(DisplayTime(r.FictionalDate)) : tmpl::Value(""))
      .Set("PrimaryTag", r.PrimaryTag ? TagValue(*r.PrimaryTag) : tmpl::Value())
      .Set("IsCurrent", r.Number == current)
      .Set("Body", r.Body.empty() ? tmpl::Value("") : tmpl::Markdown(r.Body));
}

}  // namespace

void PageView::Setup(const router::auth::User* user, std::shared_ptr<const ShownPage> page) {
  setupBase(user, page->name);
  // Comes after setupBase, since it reads the view's own UserID and UserRole, and before the move
  // below, which empties `page`.
  CanEdit = user != nullptr && model::MayEdit(UserID, UserRole, page->author);
  Page = std::move(page);
}

// Needs Setup first: Page is null until then and is dereferenced here.
tmpl::Value PageView::ToValue() const {
  tmpl::Value record = RecordWithBase(*this, 2);
  record.Set("Page", Page->record).Set("CanEdit", CanEdit);
  return record;
}

void RevisionView::Setup(const router::auth::User* user, model::Revision revision, const ShownPage& page) {
  setupBase(user, revision.Name + " (revision " + std::to_string(revision.Number) + ")");
  // The current revision cannot be restored onto itself: with page.current at 5, revision 3 may be
  // restored by someone who may edit, revision 5 by nobody.
  CanRestore =
      user != nullptr && revision.Number != page.current && model::MayEdit(UserID, UserRole, page.author);
  Revision = std::move(revision);
  CurrentRevision = page.current;
}

tmpl::Value RevisionView::ToValue() const {
  tmpl::Value record = RecordWithBase(*this, 5);
  record.Set("PageID", Revision.PageID)
      .Set("Revision", RevisionValue(Revision, CurrentRevision))
      .Set("CurrentRevision", CurrentRevision)
      .Set("CanRestore", CanRestore)
      .Set("Error", Error);
  return record;
}

void HistoryView::Setup(const router::auth::User* user, std::shared_ptr<const ShownPage> page,
                        std::vector<model::Revision> revisions) {
  setupBase(user, "History of " + page->name);
  // Covers the whole history, so unlike RevisionView it leaves out the current revision's number;
  // each record's "IsCurrent" tells that one apart.
  CanRestore = user != nullptr && model::MayEdit(UserID, UserRole, page->author);
  Page = std::move(page);
  Revisions = std::move(revisions);
}

tmpl::Value HistoryView::ToValue() const {
  tmpl::Value list = tmpl::Value::List();
  for (const auto& revision : Revisions) list.Append(RevisionValue(revision, Page->current));
  tmpl::Value record = RecordWithBase(*this, 3);
  record.Set("Page", Page->record).Set("Revisions", list).Set("CanRestore", CanRestore);
  return record;
}

void PageForm::Setup(const router::auth::User* user, std::string_view name) {
  // PageID must be set before this call, as it decides the title; `name` is ignored for a new
  // page.
  setupBase(user, PageID.empty() ? std::string("Write a page") : "Edit " + std::string(name));
}

tmpl::Value PageForm::ToValue() const {
  tmpl::Value tags = tmpl::Value::List();
  for (const auto& tag : Tags) {
    // The two marks are independent: "Selected" is for the primary tag and "Chosen" for the
    // further ones, so one tag can carry both.
    const bool chosen = std::find(Draft.TagIDs.begin(), Draft.TagIDs.end(), tag.ID) != Draft.TagIDs.end();
    tags.Append(TagValue(tag).Set("Selected", tag.ID == Draft.PrimaryTagID).Set("Chosen", chosen));
  }
  // Stays null without a conflict. The body is passed on unrendered, so that it can be merged as
  // text.
  tmpl::Value theirs;
  if (Theirs) {
    theirs = HeaderValue(Theirs->header);
    theirs.Set("Current", Theirs->Current).Set("Body", Theirs->Body);
  }
  tmpl::Value record = RecordWithBase(*this, 17);
  record.Set("PageID", PageID)
      .Set("Action", Action)
      .Set("BaseRevision", BaseRevision)
      .Set("Key", Key)
      .Set("Name", Draft.Name)
      .Set("Category", Draft.Category)
      .Set("FictionalDate", Draft.FictionalDate)
      .Set("PrimaryTagID", Draft.PrimaryTagID)
      .Set("Body", Draft.Body)
      .Set("Summary", Draft.Summary)
      .Set("Tags", tags)
      .Set("Error", Error)
      .Set("SignInNeeded", SignInNeeded)
      .Set("SignInURL", SignInURL)
      .Set("Conflict", Theirs.has_value())
      .Set("Theirs", theirs);
  return record;
}

}  // namespace viewmodel
