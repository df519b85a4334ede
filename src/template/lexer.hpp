#pragma once
// Splits a template's source into text and the tokens of its actions. Comments are
// dropped here and the trim markers "{{- " and " -}}" are applied to the neighbouring
// text, so the parser never sees either.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tmpl {

enum class Tok {
  Text,      // template text between actions
  Left,      // "{{"
  Right,     // "}}"
  Ident,     // function names and keywords (if, range, end, ...)
  Field,     // ".Name" or ".Name.Sub"
  Variable,  // "$" or "$name"
  Dot,       // "."
  String,    // a quoted or raw string, already decoded
  Number,    // as written
  Char,      // a character constant, decoded to its UTF-8 text
  Bool,      // "true" or "false"
  Nil,       // "nil"
  Pipe,      // "|"
  LParen,
  RParen,
  Declare,   // ":="
  Assign,    // "="
  Comma,
  Eof,
};

struct Token {
  Tok type;
  std::string text;
  int line;
  bool space_before;  // white space separates it from the token before
};

// The tokens of `source`, ending with Eof; a lexical error names `label` and the line.
util::Result<std::vector<Token>> Lex(std::string_view source, std::string_view label);

}  // namespace tmpl
