#!/usr/bin/env bash
# Sets up the virtual microphone "Brennvale Microphone" on PulseAudio for the
# current user: a null sink the application plays into and a source of the
# same name, remapped from its monitor, that other applications record.
#   setup_virtual_microphone.sh            writes the configuration and loads it
#   setup_virtual_microphone.sh --remove   unloads it and removes the configuration
# The configuration survives restarts of the sound server: the user's
# default.pa includes it (after the system's own default.pa).
set -euo pipefail
uid=net.brennvale.microphone.device
source_name=net.brennvale.microphone.source
sink_args="sink_name=$uid sink_properties='device.description=\"Brennvale Microphone\"' rate=48000 channels=1 format=float32le"
source_args="master=$uid.monitor source_name=$source_name source_properties='device.description=\"Brennvale Microphone\"'"
dir=${XDG_CONFIG_HOME:-$HOME/.config}/pulse
config=$dir/brennvale-microphone.pa
default_pa=$dir/default.pa

loaded_modules() {
  pactl list short modules 2>/dev/null | awk -v uid="$uid" '$0 ~ uid {print $1}'
}

if [[ "${1:-}" == "--remove" ]]; then
  for module in $(loaded_modules | sort -rn); do pactl unload-module "$module" || true; done
  rm -f "$config"
  [[ -f "$default_pa" ]] && sed -i '\|^\.include .*brennvale-microphone\.pa$|d' "$default_pa"
  echo "Brennvale Microphone removed"
  exit 0
fi

mkdir -p "$dir"
{
  echo "# Brennvale Microphone: the controller's microphone, heard on this machine."
  echo "load-module module-null-sink $sink_args"
  echo "load-module module-remap-source $source_args"
} >"$config"
if [[ ! -f "$default_pa" ]]; then
  printf '.include /etc/pulse/default.pa\n' >"$default_pa"
fi
grep -qxF ".include $config" "$default_pa" || printf '.include %s\n' "$config" >>"$default_pa"

# Load it now when a sound server runs; otherwise it loads with the next start.
if pactl info >/dev/null 2>&1; then
  if [[ -z "$(loaded_modules)" ]]; then
    pactl load-module module-null-sink "$sink_args" >/dev/null
    pactl load-module module-remap-source "$source_args" >/dev/null
  fi
  echo "Brennvale Microphone loaded"
else
  echo "Brennvale Microphone set up; it loads when the sound server starts"
fi
