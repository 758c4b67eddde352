// The codes that name a download source's kind, origin and state. The data side sorts its byte
// counters and its blame by them; the connections define the source record itself
// (engine/connect/resource.h), which the data side holds only by pointer.
#pragma once

struct RESOURCE;

// The numbers are fixed: the connect manager and the function tables switch on them.
enum RESOURCE_TYPE {
    RESOURCE_TYPE_P2P = 101,    // peer of the own P2P protocol
    RESOURCE_TYPE_HTTP = 102,   // HTTP or HTTPS URL
    RESOURCE_TYPE_FTP = 103,    // ftp URL
    RESOURCE_TYPE_BT = 104,     // BitTorrent peer
    RESOURCE_TYPE_EMULE = 105,  // eMule source
    // Only a kind argument of the server adder (a CDN server URL); no RESOURCE ever holds it.
    RESOURCE_TYPE_CDN_SERVER = 106,
};

// Where an own P2P peer was learned; every other kind of source reports P2P_FROM_NOT_P2P.
enum P2P_FROM {
    P2P_FROM_TRACKER = 0,
    P2P_FROM_PHUB = 1,          // the peer hubs
    P2P_FROM_CDN = 2,           // the CDN manager's answers
    P2P_FROM_PARTNER_CDN = 3,
    P2P_FROM_PASSIVE = 4,       // an incoming connection
    P2P_FROM_NOT_P2P = 5,
    P2P_FROM_VIP_HUB = 6,       // the high-speed channel
    P2P_FROM_NIMBO = 7,         // the offline-download service
    P2P_FROM_ASSIST = 8,        // an assisting PC on the LAN
    P2P_FROM_DPHUB = 9,         // the distributed peer hub
};

enum RESOURCE_STATE {
    RESOURCE_STATE_NOT_CONNECTED = 0,
    RESOURCE_STATE_CONNECTED = 1,  // a pipe on it left the connecting state at least once
    RESOURCE_STATE_ABANDONED = 2,  // dead: no new pipe; the connect manager discards it. Final.
};
