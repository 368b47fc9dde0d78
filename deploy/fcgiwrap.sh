# fcgiwrap for session-register under nginx.  fcgiwrap runs CGI programs as
# the user it runs as, and its socket is that user's: started as root, it
# first becomes CGI_USER (www-data by default, nginx's worker user), who
# must be able to write the socket's folder.  fcgiwrap leaves its socket
# behind when it ends, however it ends, and cannot bind the name again, so
# a socket left there is removed first (this script starts the one fcgiwrap
# of that folder; a name that is no socket is left, and fcgiwrap says so;
# removing a name follows no link, so root may do it in that user's folder).
socket=@STATE@/fcgiwrap.sock
[ ! -S "$socket" ] || rm -f "$socket"
set -- fcgiwrap -s "unix:$socket"
user=${CGI_USER:-www-data}
[ "$(id -u)" -ne 0 ] || set -- setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups "$@"
exec "$@"
