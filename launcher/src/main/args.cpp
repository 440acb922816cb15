#include "main/args.hpp"

namespace corbelwick::launcher {

std::string argument_error(std::string_view command, std::string_view reason) {
  return "the arguments of " + std::string(command) + " could not be read: " + std::string(reason);
}

std::expected<std::string, std::string> read_string_arg(const shell::Invocation& call, std::string_view name) {
  // One field named at run time: the reader's record template takes its names from the table.
  const std::array<json::Field<std::string>, 1> fields{{{name, json::read_string_field, false}}};
  return read_args<std::string>(call, fields);
}

}  // namespace corbelwick::launcher
