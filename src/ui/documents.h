// The installation's read-only documents (help pages, the browser guide) opened with the
// shell's "open" action, as the help viewer was. Failures show nothing; they are traced.
#pragma once
#include <string>

namespace qp::ui {

// Opens `name` (a path below the program folder or the install's data folder).
void open_document(const char* name);
// Opens a help topic given as the help file's "qlport.chm::topic.htm": help/topic.htm.
void open_help_topic(const char* topic);
// Opens a file of the program folder (the trace file). False when it could not be opened.
bool open_file(const std::string& path);

// Test seam: what opens a path (default: the shell's "open" action). nullptr restores it.
void set_document_opener(bool (*opener)(const char* path));

}  // namespace qp::ui
