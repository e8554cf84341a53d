// Helpers of the SQL parser tests: parse a text and show the tree's debug
// text, or the error's message.
#pragma once

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "query/sql_parser/parser.h"

namespace zarn::sql::testing {

// Debug text of the one statement of `sql`, or the error message.
inline std::string parse_one(std::string_view sql) {
  auto r = parse_statement(sql);
  return r.ok() ? debug_text(*r) : r.error().message;
}

// Debug text of the expression `sql` (the whole text), or the error message.
inline std::string parse_expression(std::string_view sql) {
  auto tokens = tokenize(sql);
  if (!tokens.ok()) return tokens.error().message;
  SqlParser p{std::string(sql), std::move(tokens).value()};
  auto e = parse_expr(p);
  if (!e.ok()) return e.error().message;
  if (!p.at(TokenKind::Eof)) return "trailing " + p.current_token().debug_text();
  return debug_text(*e);
}

// The first select item of SELECT <sql>.
inline std::string parse_item(std::string_view item) {
  auto r = parse_statement("SELECT " + std::string(item));
  if (!r.ok()) return r.error().message;
  const auto* s = r->as<SelectStatement>();
  if (!s) return "not a SELECT";
  return debug_text(s->columns.at(0));
}

// Runs `f` on a thread with a stack of `bytes`, as a small worker thread would.
template <class F>
void run_with_stack(size_t bytes, F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace zarn::sql::testing
