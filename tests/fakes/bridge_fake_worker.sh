#!/usr/bin/env bash
# A scripted stand-in for the worker, run through the development layout.
#
# Reads request lines ({"id":"N","method":"M","params":P}, compact, in that
# member order) and answers each according to its method. Replies use the
# worker's spacing ({"id": "N", "ok": true, ...}). A request line in any other
# shape is reported on standard error and gets no reply.
held_id=""

reply() { printf '%s\n' "$1"; }

while IFS= read -r line; do
  if [[ $line =~ ^\{\"id\":\"([0-9]+)\",\"method\":\"([^\"]*)\",\"params\":(.*)\}$ ]]; then
    id=${BASH_REMATCH[1]}
    method=${BASH_REMATCH[2]}
    params=${BASH_REMATCH[3]}
  else
    printf 'unreadable request: %s\n' "$line" >&2
    continue
  fi

  case $method in
    echo) reply "{\"id\": \"$id\", \"ok\": true, \"result\": $params}" ;;
    id) reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"$id\"}" ;;
    no_result) reply "{\"id\": \"$id\", \"ok\": true}" ;;
    fail) reply "{\"id\": \"$id\", \"ok\": false, \"error\": \"Credentials not loaded\", \"trace\": \"Traceback ...\"}" ;;
    fail_bare) reply "{\"id\": \"$id\", \"ok\": false}" ;;
    fail_null) reply "{\"id\": \"$id\", \"ok\": false, \"error\": null}" ;;
    noise)
      # Nothing here may reach the request; only the last line answers it.
      printf 'plain text on standard output\n'
      printf '{"foo": 1}\n'
      printf '[1, 2, 3]\n'
      printf '"just a string"\n'
      printf '{"method": "other", "params": {}}\n'
      printf '{"id": null, "ok": false, "error": "Invalid JSON: Expecting value", "trace": ""}\n'
      printf '{"id": %s, "ok": true, "result": "numeric id"}\n' "$id"
      printf '{"id": "%s", "ok": "true", "result": "ok is text"}\n' "$id"
      printf '{"id": "%s", "ok": true, "result": "id twice", "id": "%s"}\n' "$id" "$id"
      printf '{"id": "%s", "ok": false, "error": 42}\n' "$id"
      printf '{"id": "%s", "ok": true, "result": "trailing"} {}\n' "$id"
      printf '{"id": "%s", "ok": true, "result": "cut off\n' "$id"
      printf '   \t \n'
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"after the noise\", \"trace\": \"ignored\"}"
      ;;
    chunks)
      printf '{"method": "investigation_chunk", "params": {"chunk": "first", "investigation_id": null}}\n'
      printf '{"method": "other_notification", "params": {"chunk": "ignored"}}\n'
      printf '{"method": "investigation_chunk"}\n'
      printf '{"method": "investigation_chunk", "params": {"chunk": "second", "investigation_id": "inv-7"}}\n'
      printf '{"method": "investigation_chunk", "params": {"chunk": "not a notification"}, "id": "%s", "ok": true, "result": "method and id make a reply"}\n' "$id"
      ;;
    burst)
      # Written with one write, so the shell reads these lines together
      # (bash writes its own output a line at a time; cat writes what it
      # reads of the here-string, which it reads whole): frames of one run, its
      # last frame, a frame after it, frames of another id (the second with
      # escapes of characters beyond ASCII), a line that no JSON reader takes
      # (a lone low surrogate), then the reply.
      printf -v burst '%s\n' \
        '{"method": "investigation_chunk", "params": {"chunk": "data: {\"type\": \"response.text.delta\", \"delta\": \"a\"}\n\n", "investigation_id": "inv-9"}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "data: {\"type\": \"response.text.delta\", \"delta\": \"b\"}\n\n", "investigation_id": "inv-9"}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "data: {\"type\": \"response.done\", \"investigation_id\": \"inv-9\"}\n\n", "investigation_id": "inv-9"}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "c", "investigation_id": "inv-9"}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "d", "investigation_id": null}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "\u00e9\ud83d\ude00\t\\", "investigation_id": null}}' \
        '{"method": "investigation_chunk", "params": {"chunk": "\udc00", "investigation_id": null}}' \
        "{\"id\": \"$id\", \"ok\": true, \"result\": \"after the burst\"}"
      cat <<< "${burst%$'\n'}"
      ;;
    stray)
      reply '{"id": "999999", "ok": true, "result": "nobody waits"}'
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"after the stray reply\"}"
      ;;
    hold)
      held_id=$id
      printf 'holding request %s\n' "$id" >&2
      ;;
    release)
      if [[ -n $held_id ]]; then reply "{\"id\": \"$held_id\", \"ok\": true, \"result\": \"held reply\"}"; fi
      held_id=""
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"released\"}"
      ;;
    log)
      printf '[2025-01-01 10:00:00,000] INFO: worker starting\n' >&2
      printf '[2025-01-01 10:00:00,001] WARNING: Credentials file not found\n' >&2
      printf '[2025-01-01 10:00:00,002] WARNING: quoting an Exception\n' >&2
      printf 'a warning in lower case\n' >&2
      printf 'Traceback (most recent call last):\n' >&2
      printf 'WARN without the rest\n' >&2
      printf '[2025-01-01 10:00:00,003] ERROR: failed\n' >&2
      printf '  \t  \n' >&2
      printf '   padded line   \r\n' >&2
      printf 'last log line\n' >&2
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"logged\"}"
      ;;
    leak)
      # The credentials file's lines and a token of a well-known form, as a
      # careless log line would quote them.
      while IFS= read -r entry; do printf 'leaking %s\n' "$entry" >&2; done < "$MORVANE_CREDENTIALS"
      printf 'leaking glpat-AbCdEf0123456789xyzW\n' >&2
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"leaked\"}"
      ;;
    long_log)
      printf 'INFO: %s\n' "$(head -c 1048576 /dev/zero | tr '\0' x)" >&2
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": \"logged\"}"
      ;;
    bad_utf8)
      printf 'bad \xff byte\n' >&2
      printf '{"id": "%s", "ok": true, "result": "a\xffb\xe2\x82"}\n' "$id"
      ;;
    env)
      read -r -a stat < /proc/$$/stat
      # Listed by a child writing to a file, so that no descriptor of the
      # listing itself shows up among this process's own.
      find /proc/$$/fd -mindepth 1 -maxdepth 1 -printf '%f=%l\n' > fds.txt
      extra_fds=""
      while IFS= read -r entry; do
        if (( ${entry%%=*} > 2 )); then extra_fds+="$entry "; fi
      done < fds.txt
      sig_ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": {\"pid\": $$, \"pgid\": ${stat[4]}, \"cwd\": \"$PWD\", \"credentials\": \"${MORVANE_CREDENTIALS-unset}\", \"interpreter\": \"${FAKE_INTERPRETER-system}\", \"extra_fds\": \"$extra_fds\", \"sig_ignored\": \"$sig_ignored\"}}"
      ;;
    spawn_holder)
      # A process of the worker's group that keeps its standard output open.
      sleep 1000 &
      reply "{\"id\": \"$id\", \"ok\": true, \"result\": $!}"
      ;;
    ignore) ;;  # never answered
    exit) exit 0 ;;
    *) reply "{\"id\": \"$id\", \"ok\": false, \"error\": \"Unknown method: $method\", \"trace\": \"\"}" ;;
  esac
done
