// The numbers of the command line that are read as something else than they may seem to say,
// told to a person at a terminal before anything is asked.
#ifndef SPLICANT_SURPRISES_H_
#define SPLICANT_SURPRISES_H_

#include "arguments.h"
#include "terminal.h"

// Tells a person at a terminal each number of `texts` that `numbers` read as something else
// than it may seem to say: a 0x before it, a sign, a character that ends it early, more than the
// largest number; and a length read as 0, which copies the rest of the source. A number of
// hexadecimal digits alone gets no word.
void TellSurprises(const ArgumentTexts& texts, const ArgumentNumbers& numbers, Terminal& terminal);

#endif  // SPLICANT_SURPRISES_H_
