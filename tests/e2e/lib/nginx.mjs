// Configuration text for Debian's nginx run by a suite as an unprivileged-path peer: every file
// it writes (pid, logs, request and proxy buffers) stays in the suite's own directory.

// The top of an nginx.conf up to and including the opening of the http block; the caller adds
// its http lines and the closing brace.
export function nginxConfHead(dir, { workers = 1, user = '' } = {}) {
  return `${user ? `user ${user};\n` : ''}worker_processes ${workers};
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
`;
}
