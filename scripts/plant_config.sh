#!/usr/bin/env bash
# Writes a configuration file (docs/CONFIG.md) of N generated points to standard output, for
# demonstrations and benchmarks at plant scale: Plant_000001 ... in the domain "default" (or
# the DOMAIN given), each with a description, a unit and a normal range.
#
#   bash scripts/plant_config.sh N [DOMAIN] > plant.toml
set -euo pipefail
n=${1:?usage: plant_config.sh N [DOMAIN]}
domain=${2:-default}
[[ "$n" =~ ^[0-9]+$ ]] && ((n >= 1 && n <= 1000000)) || {
  echo "plant_config.sh: N is a number from 1 to 1000000" >&2
  exit 2
}
[[ "$domain" =~ ^[A-Za-z0-9_.-]{1,11}$ ]] || {
  echo "plant_config.sh: DOMAIN has 1 to 11 letters, digits, '_', '.' or '-'" >&2
  exit 2
}
awk -v n="$n" -v domain="$domain" 'BEGIN {
  split("bar,degC,m3/h,kg/h,%,kW,rpm,pH", units, ",")
  split("pressure,temperature,flow,mass flow,level,power,speed,acidity", kinds, ",")
  printf "# %d generated points (scripts/plant_config.sh %d %s)\n", n, n, domain
  for (i = 1; i <= n; i++) {
    k = (i - 1) % 8 + 1
    low = (i % 5) * 10
    printf "\n[[point]]\nname = \"Plant_%06d\"\ndomain = \"%s\"\n", i, domain
    printf "description = \"Unit %d %s %d\"\nunit = \"%s\"\nlow = %d\nhigh = %d\n",
           int((i - 1) / 100) + 1, kinds[k], i, units[k], low, low + 100
  }
}'
