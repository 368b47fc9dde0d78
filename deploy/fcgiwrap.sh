# fcgiwrap for session-register under nginx.  fcgiwrap runs CGI programs as
# the user it runs as, and its socket is that user's: started as root, it
# first becomes CGI_USER (www-data by default, nginx's worker user), who
# must be able to write the socket's folder.
set -- fcgiwrap -s unix:@ROOT@/fcgiwrap.sock
user=${CGI_USER:-www-data}
[ "$(id -u)" -ne 0 ] || set -- setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups "$@"
exec "$@"
