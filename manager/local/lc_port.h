// The local HTTP command port: the manager's front door for the box's own web and media
// interface. A TCP listener on local_control.listen_ip and local_control.listen_port (default
// "0.0.0.0" and 9000) serves one GET per connection: the request target's path is a keyword
// (lc_keywords.h), its query the parameters, and the reply always "200 OK" with a short JSON body
// (or a JSONP call) that carries errors as [code]. The port has no login; a Host other than an IP
// literal, "localhost" or the box's name is refused, so that pages on other sites cannot reach it
// through a name of theirs, and a request a browser marks as made by another site's page (its
// Sec-Fetch-Site, Origin or Referer) gets "403 Forbidden" without running anything. Runs on the
// manager thread through the connection toolkit; no locks.
//
// Connections: a request is at most 8 KiB; a connection that does not bring a whole request
// within 10 s of its accept, or whose bytes are no request, is closed; after the reply it closes
// once the reply has drained. One peer address holds at most 16 connections (more are closed at
// once), and while the manager's reactor has fewer than 16 free slots each new connection closes
// the oldest one still waiting for its request.
#pragma once

#include <string>

#include "manager/core/mx_connection.h"
#include "platform/types.h"

enum {
    LC_BODY_SIZE = 1124,       // the first body buffer of a request
    LC_TARGET_SIZE = 1024,     // a decoded target that does not fit is taken as empty
    LC_REQUEST_CAP = 8 * 1024,
    LC_IDLE_SECONDS = 10,
    LC_DEFAULT_PORT = 9000,
    LC_RELISTEN_SECONDS = 1,   // a listener that failed is made again this long after
    LC_PEER_CONNECTIONS_MAX = 16,  // connections one peer address may hold at once
    LC_SLOT_RESERVE = 16,      // below this many free reactor slots the oldest waiting connection goes
    LC_REFUSED_CROSS_SITE = 403,  // lc_answer_request: a request another site's page made
};

// Reads the two settings (creating them with their defaults) and the poster domain, and listens.
// 0. When the listener cannot be made the process ends: "FATAL ERROR!!! lc_start error: %d\n" on
// standard error with the reactor's last error, then abort. The address and port listened on go
// to the running log.
int lc_start(void);
// Releases the listener and every connection the port still holds. For the manager thread's stop,
// after its event loop has ended (the reactor runs no more passes to release them). 0.
int lc_stop(void);
// Handles one whole request from the connection: the reply is queued and the connection closed.
// 0; 1624 for a target that is neither "/..." nor "http://host/...", or no blank after it (nothing
// is sent and the connection stays open until the client closes it or its idle time is over); -1
// when memory for the reply cannot be had (likewise). A request another site's page made gets
// lc_refusal_text and nothing runs.
int lc_notify_cmd(MX_CONNECTION* connection, const char* request, u32 length);
// The body lc_notify_cmd answers a request with, into *body: 0, or 1624 / -1 as there, or 403
// (body empty) for a request from another site: one with "Sec-Fetch-Site: cross-site", or with an
// Origin or Referer whose host is neither the request's own host (Host, or the absolute target's)
// nor an address or name of the box. A Host, or an absolute target's host, other than an IP
// literal, "localhost" or the box's name gives the body [1624]; a target whose decoding holds a NUL
// gives [108545].
int lc_answer_request(const char* request, u32 length, std::string* body);
// The reply head and body as sent, for a body: Content-Type application/javascript for a JSONP
// call, application/json for everything else ([...] or empty).
std::string lc_reply_text(const std::string& body);
// Sends the reply (handing it to the send queue) and closes the connection. 0, or -1 when the
// reply's memory cannot be had (the connection is left as it is).
int lc_put_cmd(MX_CONNECTION* connection, const std::string& body);
// The whole refusal of a request from another site: "403 Forbidden" without a body.
std::string lc_refusal_text(void);

// The listening connection, null while there is none.
MX_CONNECTION* lc_listening_connection(void);
