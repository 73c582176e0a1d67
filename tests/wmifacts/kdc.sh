#!/bin/sh
# A test realm of its own in DIR: an MIT KDC from the unpacked packages in TOOLS (nothing of the
# system's Kerberos settings is read or written), a user, and the test host's service key in a
# keytab. Writes DIR/krb5.conf (for KRB5_CONFIG), DIR/kdc.conf, DIR/http.keytab; then runs the KDC
# in the foreground with the further arguments (e.g. -T 600 for a clock ten minutes off).
# Usage: kdc.sh DIR TOOLS REALM KDC_ADDRESS USER PASSWORD "SERVICE_HOST..." [krb5kdc args]
set -e
dir=$1 tools=$2 realm=$3 kdc=$4 user=$5 password=$6 host=$7
shift 7
cat > "$dir/krb5.conf" <<CONF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
[realms]
  $realm = {
    kdc = $kdc
  }
CONF
cat > "$dir/kdc.conf" <<CONF
[kdcdefaults]
  kdc_listen = $kdc:88
  kdc_tcp_listen = $kdc:88
[realms]
  $realm = {
    database_name = $dir/principal
    key_stash_file = $dir/stash
    acl_file = $dir/kadm5.acl
  }
[dbmodules]
  db_module_dir = $tools/krb5-kdc/usr/lib/x86_64-linux-gnu/krb5/plugins/kdb
[logging]
  kdc = FILE:$dir/kdc.log
CONF
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
: > "$dir/kadm5.acl"
"$tools/krb5-kdc/usr/sbin/kdb5_util" create -s -r "$realm" -P master-of-tests > /dev/null
admin="$tools/krb5-admin-server/usr/sbin/kadmin.local"
"$admin" -r "$realm" -q "addprinc +requires_preauth -pw $password $user" > /dev/null
for h in $host; do
  "$admin" -r "$realm" -q "addprinc -randkey HTTP/$h" > /dev/null
  "$admin" -r "$realm" -q "ktadd -k $dir/http.keytab HTTP/$h" > /dev/null
done
exec "$tools/krb5-kdc/usr/sbin/krb5kdc" -n -r "$realm" "$@"
