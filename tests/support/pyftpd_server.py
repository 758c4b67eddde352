# An FTP server for the FTP pipe tests: pyftpdlib (Debian's python3-pyftpdlib) on 127.0.0.1 at a
# port the system chooses, serving one folder, with a handler that can be told to answer commands
# as servers without some features do. Every command line it gets is appended to a log.
#
# Arguments: lifetime in seconds, then one JSON object:
#   root       folder served (anonymous, and to the user when one is given)
#   log        file the command lines go to, one per line
#   user, password   an account besides anonymous
#   answers    {"REST": "502 No.", ...}: the reply to these commands instead of theirs
#   cwd_550    {"folder": "text"}: CWD to a path ending in folder gets "550 text"
#   pasv_text  the whole 227 line to send instead of the real one
#   late_transfer_replies  seconds by which the replies that end a transfer (226, 426) come later
#              than the server's other replies, as from a server that answers commands while it sends
#   idle_timeout  seconds after which an idle session is ended (421 and the close; default 60); each
#              such end is logged as a line "# idle session ended"
# Prints its port once it listens; ends when standard input closes or the lifetime has passed.
import json
import logging
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

lifetime = float(sys.argv[1])
config = json.loads(sys.argv[2])
logging.basicConfig(level=logging.CRITICAL)
log = open(config["log"], "a", buffering=1, encoding="utf-8", errors="backslashreplace")


class Handler(FTPHandler):
    encoding = "utf8"
    auth_failed_timeout = 0.1  # a refused log-in answers at once
    timeout = config.get("idle_timeout") or 60  # an idle session ends even when a test left it open

    def handle_timeout(self):
        log.write("# idle session ended\n")
        super().handle_timeout()

    def pre_process_command(self, line, cmd, arg):
        log.write(line + "\n")
        answer = config.get("answers", {}).get(cmd)
        if answer:
            self.respond(answer)
            return
        if cmd == "CWD":
            for folder, text in config.get("cwd_550", {}).items():
                if arg.rstrip("/").endswith(folder):
                    self.respond("550 " + text)
                    return
        if cmd == "PASV" and config.get("pasv_text"):
            self.respond(config["pasv_text"])
            return
        super().pre_process_command(line, cmd, arg)

    def respond(self, resp, *args, **kwargs):
        delay = config.get("late_transfer_replies", 0)
        if delay and resp[:3] in ("226", "426"):
            self.ioloop.call_later(delay, self._respond_late, resp)
            return
        super().respond(resp, *args, **kwargs)

    def _respond_late(self, resp):
        try:
            super().respond(resp)
        except Exception:  # the session may have ended meanwhile
            pass


authorizer = DummyAuthorizer()
authorizer.add_anonymous(config["root"])
if config.get("user"):
    authorizer.add_user(config["user"], config["password"], config["root"], perm="elr")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
ender = threading.Thread(target=sys.stdin.read, daemon=True)
ender.start()
ender.join(lifetime)
