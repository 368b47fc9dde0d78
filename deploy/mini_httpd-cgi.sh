#!/bin/sh
# session-register under mini_httpd, which hands CGI programs an
# environment of its own and no way to add to it.  Where the records go
# elsewhere than the default /var/run/session/, this script stands in
# mini_httpd's cgi-bin/ as session-register and starts the program with
# SESSION_DIR; exec keeps the process, and with it the signals it is sent.
SESSION_DIR="@SESSION_DIR@" exec "@CGI_DIR@/session-register"
