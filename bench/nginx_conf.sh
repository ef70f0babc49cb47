# Sourced by the benchmark scripts that measure against nginx.
#
# zq_nginx_conf DIR SERVER: writes DIR/nginx/nginx.conf for an nginx of the
# benchmark's own: one worker in the foreground, its pid, logs and
# temporary files under DIR/nginx, no access log, Connection: close, the
# file settings of Debian's packaged configuration (sendfile and
# tcp_nopush on); SERVER is the body of its one server block.
zq_nginx_conf() {
    mkdir -p "$1/nginx"
    cat > "$1/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $1/nginx;
    proxy_temp_path $1/nginx;
    fastcgi_temp_path $1/nginx;
    uwsgi_temp_path $1/nginx;
    scgi_temp_path $1/nginx;
    types { text/html html; }
    default_type application/octet-stream;
    server {
        $2
    }
}
CONF
}
