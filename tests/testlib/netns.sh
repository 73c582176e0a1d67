#!/bin/sh
# Runs a test program in private network and mount namespaces with the loopback up, so that it
# can bind fake hosts on 127.x.y.z, add nftables rules and mount its own resolver files.
exec unshare -rnm sh -c 'ip link set lo up && exec "$@"' netns "$@"
