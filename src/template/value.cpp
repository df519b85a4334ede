/*
 * Builds, changes, searches and compares template data held in reference-counted storage. The
 * factories start from a null Value and replace its variant member, which fixes the kind. Set and
 * Append write in place only while no other Value holds the same storage. A null text pointer
 * stands for the empty text, and readers asked for a wrong kind return shared empty objects, so
 * the reference is valid either way.
 */
#include "template/value.hpp"

namespace tmpl {
namespace {

const util::PaddedText kEmptyText;
const Value::Items kNoItems;
const Value::Fields kNoFields;

}  // namespace

Value::Value(std::string_view s) {
  // The empty text shares one static text rather than allocating.
  if (s.empty()) {
    data_ = TextPtr();
  } else {
    data_ = std::make_shared<const util::PaddedText>(s);
  }
}

Value Value::TrustedHTML(std::string html) {
  Value v;
  // Empty markup leaves a null pointer inside MarkupPtr: the kind is still TrustedHTML, and
  // MarkupOrEmpty supplies the empty text.
  v.data_ = MarkupPtr{html.empty() ? TextPtr() : std::make_shared<const util::PaddedText>(html)};
  return v;
}

Value Value::Untrusted() const {
  const MarkupPtr* markup = std::get_if<MarkupPtr>(&data_);
  if (markup == nullptr) return *this;
  Value v;
  v.data_ = markup->text;
  return v;
}

const util::PaddedText& Value::MarkupOrEmpty() const {
  const MarkupPtr* markup = std::get_if<MarkupPtr>(&data_);
  return markup != nullptr && markup->text != nullptr ? *markup->text : EmptyText();
}

Value Value::List(Items items) {
  Value v;
  v.data_ = std::make_shared<Items>(std::move(items));
  return v;
}

Value Value::Record() {
  Value v;
  v.data_ = std::make_shared<Fields>();
  return v;
}

Value Value::Record(std::size_t fields) {
  Value v = Record();
  std::get<RecordPtr>(v.data_)->reserve(fields);
  return v;
}

Value& Value::Set(std::string_view name, Value value) {
  auto* record = std::get_if<RecordPtr>(&data_);
  if (record == nullptr) return *this;
  // The copy is one level deep: nested values go on sharing their storage. In v.Set("self", v) the
  // argument holds a second reference, so v moves to a new vector first and the record never
  // contains itself.
  if (record->use_count() > 1) *record = std::make_shared<Fields>(**record);
  for (auto& field : **record) {
    if (field.first == name) {
      field.second = std::move(value);
      return *this;
    }
  }
  (*record)->emplace_back(util::PaddedText(name), std::move(value));
  return *this;
}

Value& Value::Append(Value item) {
  auto* list = std::get_if<ListPtr>(&data_);
  if (list == nullptr) return *this;
  if (list->use_count() > 1) *list = std::make_shared<Items>(**list);
  (*list)->push_back(std::move(item));
  return *this;
}

const util::PaddedText& Value::EmptyText() { return kEmptyText; }

const Value::Items& Value::AsList() const {
  const ListPtr* l = std::get_if<ListPtr>(&data_);
  return l == nullptr ? kNoItems : **l;
}

const Value::Fields& Value::AsRecord() const {
  const RecordPtr* r = std::get_if<RecordPtr>(&data_);
  return r == nullptr ? kNoFields : **r;
}

const Value* Value::Find(std::string_view name, std::size_t& position) const {
  const Fields& fields = AsRecord();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (SameName(fields[i].first, name)) {
      // This is an index, while FieldAt takes bytes: position 2 is offset 2 * sizeof(Field).
      // Without a match it is left untouched.
      position = i;
      return &fields[i].second;
    }
  }
  return nullptr;
}

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::Text:
    case Kind::TrustedHTML: return AsText().size();
    case Kind::List: return AsList().size();
    case Kind::Record: return AsRecord().size();
    default: return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Nothing is converted: Int 1 differs from Float 1.0, and a text from trusted HTML of the same
  // bytes.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::Int: return a.AsInt() == b.AsInt();
    case Value::Kind::Float: return a.AsFloat() == b.AsFloat();
    case Value::Kind::Text:
    case Value::Kind::TrustedHTML: return a.AsText() == b.AsText();
    case Value::Kind::List: return a.AsList() == b.AsList();
    // Fields are compared in order, so equal fields set in another order make unequal records.
    case Value::Kind::Record: return a.AsRecord() == b.AsRecord();
  }
  return false;
}

}  // namespace tmpl
