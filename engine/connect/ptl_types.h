// What the floors below the peer transport layer (engine/p2p/ptl_interface.h) know of it: how a
// connection is made (PTL_CONNECT_TYPE; odd values are chosen for outgoing connections, even ones
// mark connections the passive side took), which the connect manager asks before it makes a
// source, and the default ports of the layer's settings, which the hub queries report until the
// layer runs.
#pragma once

enum PTL_CONNECT_TYPE {
    PTL_CONNECT_UNREACHABLE = 0,         // both sides behind NAT without the new reliable UDP
    PTL_CONNECT_SAME_NAT = 1,            // TCP to a peer behind the same NAT
    PTL_CONNECT_PASSIVE_TCP = 2,         // incoming TCP connection on the listening port
    PTL_CONNECT_TCP = 3,                 // direct TCP connect
    PTL_CONNECT_PASSIVE_UDT_PUBLIC = 4,  // incoming reliable-UDP connection, the box public
    PTL_CONNECT_UDT = 5,                 // direct reliable-UDP connect
    PTL_CONNECT_PASSIVE_UDT_NAT = 6,     // incoming reliable-UDP connection, the box behind a NAT
    PTL_CONNECT_PUNCH_HOLE = 7,          // reliable UDP after a punch hole through the super nodes
    PTL_CONNECT_UDP_BROKER_CALLBACK = 8, // reliable UDP the box opened for a peer's UDP broker request
    PTL_CONNECT_UDP_BROKER = 9,          // the peer is asked to open reliable UDP to the box
    PTL_CONNECT_TCP_BROKER_CALLBACK = 10,  // TCP the box opened for a peer's TCP broker request
    PTL_CONNECT_TCP_BROKER = 11,         // the peer is asked to open TCP to the box
    PTL_CONNECT_UNKNOWN = 0xFF,          // not a connect type: the connect layer's answer without a P2P kind
};

// "ptl_setting.tcp_port" and "ptl_setting.udp_port"; 0 lets the system choose.
enum {
    PTL_DEFAULT_TCP_PORT = 1080,
    PTL_DEFAULT_UDP_PORT = 3027,
};
