// Error codes of the eMule subsystem (band 20481-20490), shared by its modules. They follow the
// platform rule (platform/errors.h).
#pragma once

enum {
    ERR_EMULE_SEND_BUSY = 20481,        // three large sends are in flight: the send was not made
    ERR_EMULE_BAD_LINK = 20482,         // an ed2k link that does not parse
    ERR_EMULE_NAME_TOO_LONG = 20484,    // a file name answer of more than 511 bytes
    ERR_EMULE_BAD_PROTOCOL = 20485,     // a packet that is not eDonkey (0xE3) or eMule (0xC5), or
                                        // whose lengths do not agree
    ERR_EMULE_PACKET_TOO_LONG = 20486,  // a packet of more than 819200 bytes with its head
    ERR_EMULE_NO_SUCH_FILE = 20487,
    ERR_EMULE_FILE_SHARED = 20488,
    ERR_EMULE_PIPES_PAUSED = 20489,
    ERR_EMULE_NO_TASK = 20490,
};
