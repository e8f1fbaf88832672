/* Input of the second soapcpp2 run (-penv): no types of its own. That run makes the
 * global SOAP header and fault serializers, which the gSOAP runtime library calls by
 * their global names while the service's own bindings live in namespace uxproduct. */
