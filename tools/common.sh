# Sourced by the build scripts: where the cache lives outside the work tree.
# CI clones the tree elsewhere, so the cache has a fixed absolute path.
: "${NORV_CACHE:=/var/cache/norv-build}"
export NORV_CACHE
mkdir -p "$NORV_CACHE"
