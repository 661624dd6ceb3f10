/*
 * Turns the result of an import into indented JSON with its keys in a fixed order, and shortens
 * staging paths to the form they have inside the archive.
 */
#include "cpanel/import_report.h"

#include "base/json_writer.h"

namespace qm {
namespace {

// An empty list gets no key unless always is set; nextSteps alone asks for that and then shows as
// an empty array.
void list(JsonWriter& w, std::string_view name, const std::vector<std::string>& items, bool always) {
  if (items.empty() && !always) return;
  w.key(name).beginArray();
  for (const std::string& item : items) w.value(item);
  w.endArray();
}

}  // namespace

std::string archiveRelative(std::string_view stagingFolder, std::string_view path) {
  // The slash test keeps a sibling folder apart: with /tmp/a as the staging folder, /tmp/a/x gives
  // x, while /tmp/ab/x is returned whole.
  if (path.size() > stagingFolder.size() && path.starts_with(stagingFolder) && path[stagingFolder.size()] == '/') {
    return std::string(path.substr(stagingFolder.size() + 1));
  }
  if (path == stagingFolder) return ".";
  return std::string(path);
}

std::string cpanelImportReportJson(const CpanelImportReport& r) {
  JsonWriter w(2);
  w.beginObject();
  w.field("archive", r.archive).field("extractedTo", r.extractedTo).field("accountRoot", r.accountRoot);
  w.field("domain", r.domain).field("dryRun", r.dryRun);
  if (!r.filesRoot.empty()) w.field("filesRoot", r.filesRoot);
  list(w, "databases", r.databases, false);
  if (r.dnsRecords != 0) w.key("dnsRecords").value(static_cast<long long>(r.dnsRecords));
  list(w, "mailboxes", r.mailboxes, false);
  list(w, "aliases", r.aliases, false);
  w.key("components").beginArray();
  for (const ImportComponentReport& c : r.components) {
    w.beginObject().field("component", c.component).field("status", c.status).field("detail", c.detail).endObject();
  }
  w.endArray();
  list(w, "nextSteps", r.nextSteps, true);
  w.endObject();
  return w.take();
}

}  // namespace qm
