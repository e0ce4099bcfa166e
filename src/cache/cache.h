// The web cache's operations that the HTTP side calls on its way.
#pragma once

namespace qp {

struct HttpSession;

// URL: the request URL without scheme and "//", cut before " HTTP/". 1 when the cache answers
// (the browser will receive the stored copy); 0 to fetch as usual (the request text may have
// become a conditional request, and the cache path may be set to capture the response).
int cache_lookup(HttpSession* session, const char* url);
// Each reply block on its way to the browser; `chunk` has room for one byte after `length`.
// 1 forward it; 0 do not (the cache has taken over the answer, or closed the session).
int response_chunk_hook(HttpSession* session, char* chunk, int length);
// Whether the hook has to see this session's reply blocks. When not, it would forward each
// unchanged, and the relay may pass them on without handing them to it.
bool response_chunks_wanted(HttpSession* session);
// The response the session was storing has ended: keep or drop the copy.
void commit_stored_response(HttpSession* session);
// Sends the session's serve file through the file-send message: with serve offset -1 from its
// start (serve size becomes the file's size), otherwise from 0. The file is opened here and
// stays open until it is sent, so replacing or deleting it meanwhile does not change what the
// browser receives. 1 the browser will receive the file; 0 nothing was set up (an empty or
// unreadable file) and the caller answers some other way.
int start_serving_file(HttpSession* session);
// Closes the serve file opened by start_serving_file; the session's close and the end of the
// sending call it.
void end_file_serving(HttpSession* session);

}  // namespace qp
