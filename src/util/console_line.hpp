#pragma once
// One line on the bot's console, whole even when tasks write at once.
#include <initializer_list>
#include <string_view>

namespace marzipan {

// One line on standard output: the operands separated by one space, then a line break. A context
// text that ends in a space therefore shows two spaces before the error.
void console_line(std::initializer_list<std::string_view> operands);

}  // namespace marzipan
