/*
 * Finds the installed documents and hands their paths to one replaceable opener, tracing each
 * failure.
 */
#include "ui/documents.h"

#include <cstring>
#include <string>

#include "core/event_log.h"
#include "platform/process.h"
#include "ui/art.h"

namespace qp::ui {
namespace {

bool shell_opener(const char* path) { return shell_open(path); }

bool (*opener)(const char* path) = shell_opener;

}  // namespace

void open_document(const char* name) {
  QString path = data_file(name);
  // An empty path means no file was found, and the opener is not called.
  if (path.isEmpty() || !opener(path.toStdString().c_str())) trace_linef("Could not open %s", name);
}

void open_help_topic(const char* topic) {
  const char* separator = std::strstr(topic, "::");
  std::string page = "help/";
  // "qlport.chm::topic.htm" becomes "help/topic.htm"; without "::" the contents page opens.
  page += separator ? separator + 2 : "contents.htm";
  open_document(page.c_str());
}

// Uses the path as given, with no lookup through data_file().
bool open_file(const std::string& path) {
  if (opener(path.c_str())) return true;
  trace_linef("Could not open %s", path.c_str());
  return false;
}

void set_document_opener(bool (*replacement)(const char* path)) {
  opener = replacement ? replacement : shell_opener;
}

}  // namespace qp::ui
