# bash completion for velkorctl
_velkorctl() {
  local cur prev words cword
  _init_completion || return
  local commands="status health host-info metrics scan"
  local global="-a --address --ca --cert --key --server-name -o --output --timeout -h --help"
  case $prev in
    -o | --output)
      COMPREPLY=($(compgen -W "table json ndjson csv" -- "$cur"))
      return ;;
    --ca | --cert | --key | --password-file)
      _filedir
      return ;;
    -a | --address | --server-name | --timeout | -u | --user | --interval | --parallel | --port-timeout | \
    --extra-ports | --exclude | --rate)
      return ;;
  esac
  local command="" w
  for w in "${words[@]:1:cword-1}"; do
    case $w in status | health | host-info | metrics | scan) command=$w; break ;; esac
  done
  local options
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    health) options="" ;;
    host-info) options="-u --user --password-file --password-stdin" ;;
    metrics)
      options="-u --user --password-file --password-stdin --interval"
      if [[ $cur != -* ]]; then
        # The short names only: the schema's names live in the metric table alone.
        COMPREPLY=($(compgen -W "cpu memory disks load" -- "$cur"))
        return
      fi ;;
    scan) options="--parallel --port-timeout --extra-ports --exclude --rate" ;;
    *) options="" ;;
  esac
  COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}
complete -F _velkorctl velkorctl
