// The Content-Type a local file goes out with, by its name: what a browser needs to use a
// style sheet, a script or a picture the local web server (or the FTP gateway) sends.
#pragma once

namespace qp {

// By the extension of the last part of the name, compared without case ("text/html" for .htm
// and .html, "image/gif" for .gif, ...); "application/octet-stream" for one not in the table.
const char* content_type_for(const char* name);
// Whether the name is sent as an HTML page (the short header, without Server and ranges).
bool is_html_name(const char* name);

}  // namespace qp
