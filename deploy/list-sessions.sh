#!/bin/sh
# Lists the live sessions: ID, url and seconds left on the uptime clock.
#   list-sessions.sh [SESSION_DIRECTORY]      (default /run/session)
# A record is sourced only once every line has the record's own form, so a
# file of any other kind in the directory runs nothing.
dir=${1:-/run/session}
read -r up _ </proc/uptime
now=$((${up%.*} + 1)) # The program's clock rounds the uptime up.
for file in "$dir"/*; do
	[ -f "$file" ] || continue
	[ "$(wc -l <"$file")" -eq 7 ] || continue
	grep -qvE "^(URL='[^']*'|PARAMETERS='[^']*'|(CREATED|VALIDTIME|VALIDTO|DURATION|REFRESH)=[0-9]+)$" \
		"$file" && continue
	(
		. "$file"
		if [ "${#VALIDTO}" -gt 18 ]; then
			left=forever # Beyond what shell arithmetic holds.
		elif [ "$VALIDTO" -ge "$now" ]; then
			left=$((VALIDTO - now))
		else
			exit 0 # Expired: the next request's sweep removes it.
		fi
		printf '%s\t%s\t%s\n' "${file##*/}" "$URL" "$left"
	)
done
