# session-register under busybox httpd.  It runs CGI programs from cgi-bin/
# below its home directory, and hands them its own environment, so
# SESSION_DIR is set where httpd starts.
SESSION_DIR="@SESSION_DIR@" exec busybox httpd -f -p 127.0.0.1:@PORT@ -h "@ROOT@/www"
