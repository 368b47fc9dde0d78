# session-register under busybox httpd.  It runs CGI programs from cgi-bin/
# below its home directory, and hands them its own environment, so
# SESSION_DIR is set where httpd starts.  Started as root, it runs as
# CGI_USER (www-data by default) after binding its port, and so do its CGI
# programs.  httpd.conf lets only the device itself in (A:127.0.0.1, D:*).
set -- -f -p 127.0.0.1:@PORT@ -h "@ROOT@/www" -c "@ROOT@/httpd.conf"
[ "$(id -u)" -ne 0 ] || set -- "$@" -u "${CGI_USER:-www-data}"
SESSION_DIR="@SESSION_DIR@" exec busybox httpd "$@"
