/*
 * Copies a template byte by byte, swapping %s or %d for the next argument, whose own type picks
 * text or decimal; a % with no argument left stays as written.
 */
#include "format.h"

bool FormatMessage(std::string_view templ, std::initializer_list<MessageArg> args,
                   FormattedMessage& out) {
  out.Clear();
  const MessageArg* next = args.begin();
  for (size_t i = 0; i < templ.size(); ++i) {
    char c = templ[i];
    if (c == '%' && i + 1 < templ.size() && next != args.end()) {
      char kind = templ[i + 1];
      if (kind == 's' || kind == 'd') {
        if (next->is_number) {
          out.AddDecimal(next->number);
        } else {
          out.Add(next->text);
        }
        ++next;
        ++i;
        continue;
      }
    }
    out.Add({&c, 1});
  }
  return !out.overflow;
}
