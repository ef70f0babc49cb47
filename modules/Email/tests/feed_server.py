"""A feed server for the feed tests: serves the files of a directory on a
free loopback port (printed on the first line of its output), with the
media type by extension, and a few answers of its own:
  /moved/<path>   301 to http://127.0.0.1:<port>/<path>
  /loop           302 to /loop
  /located/<path> 200 with the file and a Location header
  /hang           no answer for an hour
  /endless        200 with a feed's start and then comments without end and
                  without a length; when the client ends the connection, the
                  bytes sent go into endless.log
Every request line and head is appended to requests.log in the directory."""
import http.server
import os
import sys
import time

root = sys.argv[1]
types = {'.rss': 'application/rss+xml', '.xml': 'application/xml', '.txt': 'text/xml',
         '.html': 'text/html', '.atom': 'application/atom+xml'}


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def guess_type(self, path):
        return types.get(os.path.splitext(path)[1], 'application/octet-stream')

    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.requestline + '\n' + str(self.headers))
        port = self.server.server_address[1]
        if self.path.startswith('/moved/'):
            self.send_response(301)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (port, self.path[7:]))
            self.end_headers()
        elif self.path == '/hang':
            time.sleep(3600)
        elif self.path == '/endless':
            self.endless()
        elif self.path == '/loop':
            self.send_response(302)
            self.send_header('Location', '/loop')
            self.end_headers()
        elif self.path.startswith('/located/'):
            with open(os.path.join(root, self.path[9:]), 'rb') as f:
                body = f.read()
            self.send_response(200)
            self.send_header('Content-Type', 'application/rss+xml')
            self.send_header('Location', '/loop')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            super().do_GET()

    def endless(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/rss+xml')
        self.end_headers()
        sent = 0
        comment = b'<!--' + b'c' * 65536 + b'-->\n'
        try:
            self.wfile.write(b"<?xml version='1.0'?>\n<rss version='2.0'><channel><title>t</title>\n")
            while True:
                self.wfile.write(comment)
                sent += len(comment)
        except OSError:
            pass
        self.close_connection = True
        log = os.path.join(root, 'endless.log')
        with open(log + '.new', 'w') as f:
            f.write(str(sent))
        os.replace(log + '.new', log)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
