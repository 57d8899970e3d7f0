#!/bin/sh
# A stand-in for systemctl in a root where systemd is not running, laid over
# /usr/bin/systemctl there by the packages' life-cycle test: it starts a
# unit's ExecStart as its User and Group in its StateDirectory, the way
# systemd would (without the sandboxing), with start-stop-daemon, and keeps
# the pid file and the output under /run/service-manager. Every call is
# written to /run/service-manager/calls, so the test sees what the packages'
# scripts asked for. What concerns unit files (enable, disable, is-enabled,
# mask) goes to the real systemctl, which edits them offline in a chroot.
set -eu

dir=/run/service-manager
real=$dir/systemctl
echo "$*" >>"$dir/calls"

quiet=
now=
verb=
units=
passed=
for arg in "$@"; do
	case "$arg" in
		--quiet|-q) quiet=1; passed="$passed $arg" ;;
		--now) now=1 ;;
		--system|--no-reload|--no-block) ;;
		-*) passed="$passed $arg" ;;
		*.*) if [ -z "$verb" ]; then verb=$arg; else units="$units $arg"; fi ;;
		# A unit named without its suffix is a service.
		*) if [ -z "$verb" ]; then verb=$arg; else units="$units $arg.service"; fi ;;
	esac
done

unit_file() {
	for folder in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
		if [ -f "$folder/$1" ]; then echo "$folder/$1"; return; fi
	done
	echo "no unit $1" >&2
	exit 5
}

# The last value of a [Service] key of a unit file.
key() {
	sed -n "s/^$2=//p" "$1" | tail -n 1
}

active() {
	start-stop-daemon --status --pidfile "$dir/$1.pid"
}

start() {
	unit=$1
	active "$unit" && return 0
	file=$(unit_file "$unit")
	user=$(key "$file" User)
	group=$(key "$file" Group)
	state=$(key "$file" StateDirectory)
	mode=$(key "$file" StateDirectoryMode)
	umask=$(key "$file" UMask)
	work=$(key "$file" WorkingDirectory | sed 's|%S|/var/lib|')
	if [ -n "$state" ]; then
		mkdir -p "/var/lib/$state"
		chown "${user:-root}:${group:-root}" "/var/lib/$state"
		chmod "${mode:-0755}" "/var/lib/$state"
	fi
	set -f
	# shellcheck disable=SC2046
	set -- $(key "$file" ExecStart)
	set +f
	program=$1
	shift
	start-stop-daemon --start --background --make-pidfile --pidfile "$dir/$unit.pid" \
		${user:+--chuid "$user${group:+:$group}"} --chdir "${work:-/}" --umask "${umask:-0022}" \
		--output "$dir/$unit.log" --exec "$program" -- "$@"
}

stop() {
	active "$1" || return 0
	start-stop-daemon --stop --pidfile "$dir/$1.pid" --remove-pidfile --retry TERM/10/KILL/5 >/dev/null
}

case "$verb" in
	daemon-reload) ;;
	is-active)
		for unit in $units; do
			if active "$unit"; then [ -n "$quiet" ] || echo active; else [ -n "$quiet" ] || echo inactive; exit 3; fi
		done
		;;
	start|stop)
		for unit in $units; do "$verb" "$unit"; done
		;;
	restart)
		for unit in $units; do stop "$unit"; start "$unit"; done
		;;
	try-restart)
		for unit in $units; do
			if active "$unit"; then stop "$unit"; start "$unit"; fi
		done
		;;
	enable|disable)
		# shellcheck disable=SC2086
		SYSTEMD_OFFLINE=1 "$real" $passed "$verb" $units
		if [ -n "$now" ]; then
			for unit in $units; do
				if [ "$verb" = enable ]; then start "$unit"; else stop "$unit"; fi
			done
		fi
		;;
	*)
		SYSTEMD_OFFLINE=1 exec "$real" "$@"
		;;
esac
