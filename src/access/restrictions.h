// The site and word restrictions' operations that start-up uses.
#pragma once

namespace qp {

// Imports a word list file into the disallowed words at the first run; 1 when imported.
int import_word_list(const char* path);
// Loads the disallowed sites and words for the checks.
void load_disallowed_lists();

}  // namespace qp
