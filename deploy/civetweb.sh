# session-register under civetweb.  It runs the CGI programs that match
# cgi_pattern below its document root, with cgi_environment added to their
# environment.  Started as root, it runs them as CGI_USER (www-data by
# default); started as another user, it refuses run_as_user, so the option
# is given as root only.  access_control_list lets only the device itself in.
# Its errors go to its standard error, which init passes to the console, and
# to no log file: civetweb writes that file as root when a start fails
# before it has become CGI_USER, and as CGI_USER after, so in a folder of
# that user's the user could have root write through a link, and in one of
# root's CGI_USER could not write it.
set -- -listening_ports 127.0.0.1:@PORT@ -document_root "@ROOT@/www" \
	-cgi_pattern '**/cgi-bin/session-register$' \
	-cgi_environment "SESSION_DIR=@SESSION_DIR@" \
	-access_control_list -0.0.0.0/0,+127.0.0.1 \
	-enable_directory_listing no
[ "$(id -u)" -ne 0 ] || set -- "$@" -run_as_user "${CGI_USER:-www-data}"
exec civetweb "$@"
