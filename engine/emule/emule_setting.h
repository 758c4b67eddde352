// The eMule module's settings, read from the engine settings file each time they are used, so a
// change applies at the next read. A missing key takes the default given here (and the settings
// file gets it at the next save). Engine thread.
#pragma once

#include "platform/types.h"

enum {
    EMULE_DEFAULT_UDP_SOCKET_PORT = 4661,
    EMULE_DEFAULT_TCP_SOCKET_PORT = 4662,
    EMULE_NICKNAME_SIZE = 256,
};
#define EMULE_DEFAULT_NICKNAME "[CHN]yourname"
#define EMULE_DEFAULT_LISTEN_IP "0.0.0.0"
#define EMULE_DEFAULT_NAT_SERVER_HOST "127.0.0.1"

// 1 or 0. Defaults: quillon tag 0 (the engine's peer id in the hello), KAD 1, source exchange 1,
// obfuscation 0 (of the server link), server 1 (the server link and its source queries), p2sp 1
// (the eMule hub and the engine's other hubs).
int emule_enable_quillon_tag(void);
int emule_enable_kad(void);
int emule_enable_source_exchange(void);
int emule_enable_obfuscation(void);
int emule_enable_server(void);
int emule_enable_p2sp(void);
// 1 with the one server to use ("emule.server_ip" a dotted IPv4 address, network order, and
// "emule.server_port" not 0); else 0 with nothing written.
int emule_designate_server(u32* ip, u16* port);
// "emule.nickname" into out (size bytes, terminated). 0 or the store's error.
int emule_get_nickname(char* out, u32 size);
// "emule.udp_socket_port" (4661) and "emule.tcp_socket_port" (4662), host order: the first port
// the UDP socket and the TCP acceptor try; 0 lets the system choose one.
u16 emule_get_udp_socket_port(void);
u16 emule_get_tcp_socket_port(void);
// "emule.listen_ip" (0.0.0.0): the address both bind to, network order into *out. 0, or 1924 when
// the text is no IPv4 address (nothing is bound then).
int emule_get_listen_ip(u32* out);
// "emule.nat_server_host" ("127.0.0.1": no rendezvous server is built in) into out (size bytes,
// terminated) and "emule.nat_server_port" (2004, host order): the rendezvous server of the
// reliable UDP. 0 or the store's error.
int emule_get_nat_server_host(char* out, u32 size);
u16 emule_get_nat_server_port(void);
