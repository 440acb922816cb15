#pragma once
// A command's arguments, read strictly from the JSON text the page sent: a duplicated, missing
// or wrongly typed member is the call's rejection before the command looks at anything; other
// members are ignored.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "format/json_reader.hpp"
#include "shell/app.hpp"

namespace corbelwick::launcher {

// "the arguments of {command} could not be read: {reader's text}".
std::string argument_error(std::string_view command, std::string_view reason);

// The arguments as the record `T` whose members `fields` names.
template <class T, std::size_t N>
std::expected<T, std::string> read_args(const shell::Invocation& call, const std::array<json::Field<T>, N>& fields) {
  auto read = json::run_reader<T>(call.args_text, [&](json::Reader& r, T& out) {
    json::read_record(r, out, "struct Arguments", "struct Arguments with " + std::to_string(N) + " elements",
                      fields);
  });
  if (!read) return std::unexpected(argument_error(call.command, read.error()));
  return read;
}

// The one text argument `name`.
std::expected<std::string, std::string> read_string_arg(const shell::Invocation& call, std::string_view name);

}  // namespace corbelwick::launcher
